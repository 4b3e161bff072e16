// The cursor and the decoded chunk record for C++ callers: the same C
// operations (lookup.h), with the descriptor and the record's contents
// released on every path out of scope.
//
// Not to be used with the meta lock held (the operations take it).
#pragma once

#include <cstdint>
#include <functional>

#include "store/deferred_check.h"
#include "tolva/chunk_codec.h"

namespace imacache {

// An IMACacheChunk whose decoded contents are released when it is reset,
// before each reuse, and on destruction.
class ChunkRecord {
 public:
  ChunkRecord() = default;
  ~ChunkRecord() { reset(); }
  ChunkRecord(const ChunkRecord &) = delete;
  ChunkRecord &operator=(const ChunkRecord &) = delete;

  IMACacheChunk *get() { return &record_; }
  const IMACacheChunk &operator*() const { return record_; }
  const IMACacheChunk *operator->() const { return &record_; }
  // Releases what a decode stored and clears the record.
  void reset();

 private:
  IMACacheChunk record_{};
};

// A chunk cursor over the whole cache, from its first chunk on. Each step
// decodes into a ChunkRecord, which it resets first.
class ChunkCursor {
 public:
  ChunkCursor() = default;
  ~ChunkCursor() { close(); }
  ChunkCursor(const ChunkCursor &) = delete;
  ChunkCursor &operator=(const ChunkCursor &) = delete;

  // The first chunk of the cache: 1 decoded, -1 otherwise (the cursor may
  // stay open on the first live block, so that next() goes on from there).
  int start(ChunkRecord &record);
  // The next chunk: 1 decoded, 0 end of the cache, -1 this record failed
  // (the next call goes on after it) or the cursor lost its block.
  int next(ChunkRecord &record);
  // next(), except that the digest check of a block it enters is left to
  // `check`. While that check is pending, a step that would log anything
  // first calls `settle` (which resolves the check: true when the block is
  // valid); when it was not, the step ends with kCheckFailed, where next()
  // would have returned 0 from the failed open.
  static constexpr int kCheckFailed = -2;
  int next(ChunkRecord &record, DeferredCheck &check, const std::function<bool()> &settle);
  // Resolves `check` for the block under the cursor (see DeferredCheck).
  bool settle(DeferredCheck &check) { return check.resolve(fd_); }
  // Closes the descriptor and returns to block 0, offset 0, fd -1.
  void close();
  // Takes over a cursor standing on `block` at the record at `offset`,
  // with `fd` (now owned) positioned behind that record.
  void adopt(uint8_t block, uint32_t offset, int32_t fd) {
    close();
    block_ = block;
    offset_ = offset;
    fd_ = fd;
  }

  uint8_t block() const { return block_; }
  uint32_t offset() const { return offset_; }
  int32_t fd() const { return fd_; }
  // True while a block file is open under the cursor.
  bool is_open() const { return fd_ > 0; }

 private:
  uint8_t block_ = 0;
  uint32_t offset_ = 0;
  int32_t fd_ = -1;
};

}  // namespace imacache
