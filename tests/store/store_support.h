// Fixture and helpers of the block store tests: a meta block with its lock
// set, a cache directory on the sandbox's disk, debug lines and syslog
// captured, the cache write lock held as the drain holds it, and ways to
// make and look into block files independently of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "imacache/meta.h"
#include "store/block_format.h"
#include "support/diag_session.h"
#include "support/kernel_blocks.h"
#include "support/shared_meta.h"
#include "support/syslog_capture.h"

namespace storetest {

using imacache::block_header;
using imatest::Bytes;
using imatest::Digest;

inline constexpr const char *kDisk = "/harddisk:";
inline constexpr const char *kCacheDir = "/harddisk:/ima/ima_cache_lc1-1700000000";
inline constexpr const char *kNodeName = "lc1";

std::string block_file(int block);
bool exists(const std::string &path);
// Bytes of the file, -1 when it is missing.
int64_t file_size(const std::string &path);
// The first `size` bytes of `path` (fewer when it is shorter).
Bytes head_of(const std::string &path, size_t size = 65536);
// The first 80 bytes of `path` (a test failure when fewer).
block_header header_of(const std::string &path);
// SHA-256 (OpenSSL) of the file's bytes [32, used_size), as far as it goes.
Digest digest_of(const std::string &path, uint32_t used_size);
Digest digest_in(const block_header &header);
bool is_immutable(const std::string &path);
void set_immutable(const std::string &path, bool on);

// The encoded chunk record an append stores for `data` (without its length).
Bytes encoded_chunk(int64_t start_event, std::span<const uint8_t> data, uint32_t dup_name_count = 0);
// Some bytes standing for kernel block `seq` (not a real kernel block).
Bytes chunk_data(uint32_t seq, size_t size = 200);

// The chain hash handed over with chunk `seq` in these tests.
Digest chain_hash(uint32_t seq);
// First event of chunk `seq`.
constexpr int32_t start_of(uint32_t seq) { return static_cast<int32_t>((seq - 1) * 1000 + 1); }
// at_ima_cache_add as the drain calls it for chunk `seq` holding `data`.
int append_chunk(uint32_t seq, std::span<const uint8_t> data, uint32_t dup_name_count = 0);
int append_chunk(uint32_t seq);  // with chunk_data(seq)

// A block file as its writer leaves it after `chunks` appends of
// chunk_data(): records in place, header, digest (OpenSSL). `reserved`
// gives it the creation size (sparse); `closed` sets end_time and lets it
// end at used_size.
struct BlockShape {
  uint32_t block = 0;
  uint32_t chunks = 1;
  uint32_t duplicate_count = 0;
  bool reserved = true;
  bool closed = false;
};
block_header write_block(const BlockShape &shape);
// Rewrites the header of `path` (the digest as given in `header`).
void put_header(const std::string &path, const block_header &header);
// The meta block's write position at the end of `chunks` chunks of `block`.
void set_position(ima_cache_meta &meta, uint32_t block, uint32_t chunks);

// A string or u32 item of the statistics tree below nodes/<node>/.
std::optional<std::string> oper_text(const std::string &relative);
std::optional<uint32_t> oper_u32(const std::string &relative);
std::optional<uint64_t> oper_u64(const std::string &relative);
// Makes the statistics database available.
void enable_statistics();

// The syslog messages received so far that contain `text`.
std::vector<std::string> messages_with(imatest::SyslogCapture &syslog, const std::string &text);

class StoreTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ima_cache_meta &meta() { return meta_->meta(); }
  Bytes meta_bytes() const { return Bytes(meta_->bytes().begin(), meta_->bytes().end()); }
  imatest::SyslogCapture &syslog() { return *syslog_; }
  // Puts a size-limited tmpfs on the disk and makes the cache directory on it.
  void mount_small_disk(const std::string &size);
  void release_cache_write_lock() { lock_.reset(); }

 private:
  std::optional<imatest::SyslogCapture> syslog_;
  std::optional<imatest::DiagSession> diag_;
  std::optional<imatest::SharedMeta> meta_;
  std::optional<imacache::CacheWriteLock> lock_;
};

}  // namespace storetest
