/*
 * Wraps the C chunk iterator for C++ callers: each step resets the record before decoding into it,
 * and the cursor's block, offset and descriptor are passed to every call.
 */
#include "reader/cursor.h"

#include <cstdlib>

#include "reader/record_io.h"
#include "reader/lookup.h"

namespace imacache {

void ChunkRecord::reset() {
  (void)tidl_IMACacheChunk_free_ext(&record_, std::free, 0, nullptr);
  record_ = IMACacheChunk{};
}

int ChunkCursor::start(ChunkRecord &record) {
  close();
  record.reset();
  return at_ima_chunk_read_start(record.get(), &block_, &offset_, &fd_);
}

int ChunkCursor::next(ChunkRecord &record) {
  record.reset();
  return at_ima_chunk_read_next(record.get(), &block_, &offset_, &fd_);
}

int ChunkCursor::next(ChunkRecord &record, DeferredCheck &check, const std::function<bool()> &settle) {
  record.reset();
  // A pending check is settled only when a quiet read cannot serve the step; a failed quiet decode
  // is cleared first.
  if (check.pending()) {
    if (const std::optional<int> read = step_quietly(record.get(), &offset_, &fd_)) return *read;
    record.reset();
    if (!settle()) return kCheckFailed;
  }
  // Crossing may open a new block whose check becomes pending.
  const int moved = find_next_block_deferring(&block_, &offset_, &fd_, check);
  if (moved != 1) return moved;
  if (check.pending()) {
    if (const std::optional<int> read = read_chunk_quietly(offset_, fd_, record.get())) return *read;
    record.reset();
    if (!settle()) return kCheckFailed;
  }
  return read_chunk(offset_, fd_, record.get());
}

void ChunkCursor::close() {
  close_descriptor(fd_);
  block_ = 0;
  offset_ = 0;
  fd_ = -1;
}

}  // namespace imacache
