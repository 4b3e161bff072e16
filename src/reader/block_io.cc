/*
 * Reads a block file through zq descriptors. Reads loop until the requested length arrives or a
 * read returns nothing. On top of that sit a fixed-size header, a record's length prefix at a
 * given offset, and a record body decoded into an IMACacheChunk. read_record_length leaves the
 * position just after the length bytes, and read_record_body reads from the current position.
 * Lengths and header are taken in the machine's own byte order.
 */
#include "reader/block_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tolva/zq.h"

namespace imacache {

void OwnedFd::reset(int fd) {
  close_descriptor(fd_);
  fd_ = fd;
}

void close_descriptor(int fd) {
  // Only positive descriptors are closed; 0 and negative values are ignored.
  if (fd > 0) (void)zq_close(fd);
}

size_t read_fully(int fd, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = zq_read(fd, out.data() + done, out.size() - done);
    // Ends at end of file (0) or on error (negative) and returns the count so far. Callers compare
    // it with the size they asked for.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

std::optional<block_header> read_header(int fd) {
  std::array<uint8_t, BLOCK_HEADER_SIZE> bytes{};
  if (read_fully(fd, bytes) != bytes.size()) return std::nullopt;
  block_header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

std::optional<uint32_t> read_record_length(int fd, uint32_t offset) {
  (void)lseek(fd, offset, SEEK_SET);
  std::array<uint8_t, kRecordLengthSize> bytes{};
  if (read_fully(fd, bytes) != bytes.size()) return std::nullopt;
  uint32_t length;
  std::memcpy(&length, bytes.data(), sizeof length);
  return length;
}

namespace {

struct FreeDeleter {
  void operator()(uint8_t *p) const { std::free(p); }
};

// True when the file holds `length` bytes from the current position on.
bool file_holds(int fd, uint32_t length) {
  const off_t position = lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (position < 0 || fstat(fd, &st) != 0) return true;  // let the read itself decide
  // Worked case: a 1000-byte file at position 900 holds a length of 100 but not 101.
  return static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(position) + length;
}

}  // namespace

bool read_record_body(int fd, uint32_t length, IMACacheChunk *record) {
  if (!file_holds(fd, length)) {
    (void)lseek(fd, 0, SEEK_END);
    return false;
  }
  // With a length of 0, std::malloc may return null, and that is treated as failure. The buffer is
  // freed on every return.
  const std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t *>(std::malloc(length)));
  if (buffer == nullptr) return false;
  if (read_fully(fd, {buffer.get(), length}) != length) return false;
  return tidl_IMACacheChunk_decode_ext(record, buffer.get(), length, std::malloc, nullptr, 0) == TIDL_OK;
}

}  // namespace imacache
