// The chain walk's cursor over the whole cache. Where the blocks it enters
// were read whole by the start-up block walk that just checked them, and
// their files and headers are still those read, it takes each record's
// facts from that reading, in the order and with the lines its own reading
// would give; from the first block where that does not hold it reads the
// files as ChunkCursor does, from where the readings end.
#pragma once

#include <cstdint>
#include <functional>

#include "reader/cursor.h"
#include "store/block_reading.h"
#include "store/deferred_check.h"
#include "store/unique_fd.h"

namespace imacache {

class WalkCursor {
 public:
  explicit WalkCursor(const BlockReadings *readings) : readings_(readings) {}
  WalkCursor(const WalkCursor &) = delete;
  WalkCursor &operator=(const WalkCursor &) = delete;

  // As ChunkCursor's, with the record's facts in place of the record.
  int start(RecordFacts &facts);
  int next(RecordFacts &facts, DeferredCheck &check, const std::function<bool()> &settle);
  bool settle(DeferredCheck &check);

  uint8_t block() const { return reading_ != nullptr ? block_ : files_.block(); }
  uint32_t offset() const { return reading_ != nullptr ? reading_->records[index_].offset : files_.offset(); }
  bool is_open() const { return reading_ != nullptr || files_.is_open(); }

 private:
  // Enters `block` from its reading: true when it may (the open's check
  // line is then out).
  bool enter(uint8_t block);
  // Whether the cursor at the end of `block` goes on into the next block.
  static bool crosses_into_next(uint8_t block);
  int read_next(RecordFacts &facts, DeferredCheck &check, const std::function<bool()> &settle);

  const BlockReadings *readings_;
  const BlockReading *reading_ = nullptr;  // of the block under the cursor, while reading from the readings
  size_t index_ = 0;
  uint8_t block_ = 0;
  UniqueFd fd_;  // the block's file, for the cursor that takes over
  ChunkCursor files_;
  ChunkRecord record_;
};

}  // namespace imacache
