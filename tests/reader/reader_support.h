// A cursor as the library's callers hold it, closed when the test is done.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "tolva/chunk_codec.h"

namespace imatest {

struct TestCursor {
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;

  TestCursor() = default;
  TestCursor(const TestCursor &) = delete;
  TestCursor &operator=(const TestCursor &) = delete;
  ~TestCursor() { close_fd(); }
  void close_fd() {
    if (fd > 0) close(fd);
    fd = -1;
  }
  off_t position() const { return lseek(fd, 0, SEEK_CUR); }
};

// A decoded record, released at the end of the scope and before reuse.
struct TestRecord {
  IMACacheChunk chunk{};
  TestRecord() = default;
  TestRecord(const TestRecord &) = delete;
  TestRecord &operator=(const TestRecord &) = delete;
  ~TestRecord() { reset(); }
  IMACacheChunk *get() { return &chunk; }
  IMACacheChunk *fresh() {
    reset();
    return &chunk;
  }
  void reset() {
    tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr);
    chunk = IMACacheChunk{};
  }
};

}  // namespace imatest
