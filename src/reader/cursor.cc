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

void ChunkCursor::close() {
  close_descriptor(fd_);
  block_ = 0;
  offset_ = 0;
  fd_ = -1;
}

}  // namespace imacache
