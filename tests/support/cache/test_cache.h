// A disk cache made the way the drain makes it, for tests of what reads it:
// a test meta block with a cache directory, a booted kernel simulator, and
// kernel blocks appended with the library's own at_ima_cache_add.
//
// Programs using it compile test_cache.cc themselves and link imakernelsim
// (and imakernelsim_ioctl, so that closing a cache block frees kernel
// blocks as the kernel would).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernelsim.h"
#include "support/kernel_blocks.h"
#include "support/shared_meta.h"
#include "tolva/chunk_codec.h"

namespace imatest {

inline constexpr const char *kTestCacheDir = "/harddisk:/ima/ima_cache_node0_1700000123";

kernelsim::Options test_kernel_options(bool sign);

class TestCache {
 public:
  // A fresh meta block and cache directory, the kernel booted; nothing
  // cached yet.
  explicit TestCache(bool sign = false);
  ~TestCache();
  TestCache(const TestCache &) = delete;
  TestCache &operator=(const TestCache &) = delete;

  ima_cache_meta &meta() { return meta_.meta(); }
  SharedMeta &shared() { return meta_; }
  kernelsim::KernelSim &kernel() { return kernel_; }

  // The kernel publishes `count` more blocks, which are then appended.
  void add(uint32_t count);
  // Appends every published kernel block that is not cached yet, holding
  // the cache write lock as the drain does.
  void append_published();

  std::string block_path(int block) const;
  uint64_t last_recorded_event();
  uint8_t cur_write_block();

 private:
  SharedMeta meta_;
  kernelsim::KernelSim kernel_;
};

// Appends kernel block `n` from its file: at_ima_cache_add's result.
int append_kernel_block(uint32_t n);

// What a decoded chunk holds: the kernel block's number and its events.
struct ChunkContent {
  int32_t block_number = -1;
  uint32_t first_seqno = 0;
  uint32_t last_seqno = 0;
  size_t records = 0;
};
ChunkContent content_of(const IMACacheChunk &chunk);

// Up to `count` bytes of `path` from `offset` on, read in bulk.
Bytes read_part(const std::string &path, uint64_t offset = 0, uint64_t count = UINT64_MAX);

// The length of the record at `offset` of a cache block file.
uint32_t record_length_at(const std::string &path, uint32_t offset);
// Offsets of the records of a cache block file, from its header's used_size.
std::vector<uint32_t> record_offsets(const std::string &path);

// Rewrites a cache block's digest from its contents, as an append would.
void fix_block_digest(const std::string &path);

// The encoded chunk records of a cache block file, without their lengths.
std::vector<Bytes> read_records(const std::string &path);
// Writes `records` as the block's records, behind its header, with the
// header's used_size, event_count and last_chunk_seq (from the last record's
// start_event) made to match and the digest fixed up: damage that only the
// records' own contents can show. A completed block keeps its length at
// used_size; bytes the records no longer cover are zeroed.
void write_records(const std::string &path, const std::vector<Bytes> &records);
// An encoded chunk record with its block_data (the kernel block) replaced.
Bytes with_block_data(const Bytes &record, const Bytes &block_data);
// The kernel block an encoded chunk record holds.
Bytes block_data_of(const Bytes &record);

// Clears the immutable attribute of a completed block, so a test can change it.
void make_mutable(const std::string &path);

// Chip credentials for the library's login, as installed on a node.
void install_chip_credentials();

}  // namespace imatest
