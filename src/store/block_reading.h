// One reading of a block file for start-up validation: the block digest of
// its bytes and, from the very same bytes, what the chain walk and the
// signature check of its first chunk take from each record. The digest is
// what the block's check compares; only a block that passed keeps what its
// records hold, and only while its file and header are those read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "store/block_digest.h"
#include "store/block_format.h"
#include "store/chain_digest.h"
#include "store/unique_fd.h"
#include "tolva/chunk_codec.h"

namespace imacache {

// What the chain walk takes from a decoded chunk record.
struct RecordFacts {
  uint32_t offset = 0;  // of the record's length
  int64_t start_event = 0;
  bool has_data = false;   // block_data not empty
  bool canonical = false;  // block_data in the kernel's own form
  ChainDigestResult chain{ChainDigestStatus::not_unpacked, {}, std::nullopt};
};

// The facts of `chunk` (offset 0): chain_digest and the form check in one scan.
RecordFacts facts_of(const IMACacheChunk &chunk);

// What the signature check of a block's first chunk takes from it, when it
// is in the kernel's own form with an inner block.
struct FirstChunkSignature {
  int64_t start_event = 0;
  std::optional<int32_t> block_number;
  BlockDigest digest{};  // of the inner block's packing
  std::vector<uint8_t> sign;
};

struct BlockReading {
  block_header header{};
  dev_t device = 0;
  ino_t inode = 0;
  // Every byte up to used_size was read, the records lie back to back from
  // byte 80 to used_size, each within the limits a reader keeps and decoded.
  bool whole = false;
  uint32_t longest = 0;  // the longest record length
  std::vector<RecordFacts> records;
  std::optional<FirstChunkSignature> first;
};

// Buffers for readings, two pieces of the largest record each.
class ReadingBuffers {
 public:
  ReadingBuffers();
  std::span<uint8_t> piece(uint64_t n) { return {buffers_[n % 2].get(), kPieceSize}; }
  static constexpr size_t kPieceSize = kRecordLengthSize + kLargestChunkRecord;

 private:
  std::array<std::unique_ptr<uint8_t[]>, 2> buffers_;
};

// Reads the block file open as `fd`, whose header is `header`: the block
// digest of its bytes [32, used_size) as far as the file goes (the result
// of digest_block_fd), computed on a second thread when one can be had,
// and in `reading` what its records hold.
FileDigest read_block(int fd, const block_header &header, ReadingBuffers &buffers, BlockReading &reading);

// The readings one start-up validation keeps: a block's only after its check passed.
class BlockReadings {
 public:
  void keep(uint8_t block, BlockReading reading) { blocks_[block] = std::move(reading); }
  void forget_all() {
    for (std::optional<BlockReading> &reading : blocks_) reading.reset();
  }
  // The reading of `block` when it was whole, holds `min_records` records
  // or more, and its file (device, inode) and header still are the ones
  // read; `path` is the block's path, `file` receives it opened.
  const BlockReading *still_valid(uint8_t block, const char *path, size_t min_records, UniqueFd &file) const;
  ReadingBuffers &buffers() { return buffers_; }
  // How many times still_valid found a reading of use.
  uint32_t served() const { return served_; }

 private:
  mutable uint32_t served_ = 0;
  std::array<std::optional<BlockReading>, MAX_CACHE_BLOCKS> blocks_;
  ReadingBuffers buffers_;
};

// Start-up validation keeps the readings of its block walk for the chain
// walk and the signature check that follow under the same hold of the
// cache write lock. On by default; off, each check reads for itself.
void set_block_readings(bool on);
bool block_readings_on();

// The readings of the validation in progress: made anew by
// begin_readings(), dropped by end_readings().
BlockReadings &begin_readings();
BlockReadings *current_readings();
void end_readings();

}  // namespace imacache
