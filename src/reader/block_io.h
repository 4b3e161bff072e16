// Reading a cache block file through a cursor's descriptor: whole reads,
// the header, and one chunk record's length and body. Lengths come from
// the file and are never trusted: a body is read only when the file holds
// it. No lock is taken here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "store/block_format.h"
#include "tolva/chunk_codec.h"

namespace imacache {

// Owns one descriptor; closes it (when above 0) on destruction.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd &) = delete;
  OwnedFd &operator=(const OwnedFd &) = delete;

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Closes `fd` when it names a file (above 0).
void close_descriptor(int fd);

// Reads until `out` is full, the file ends or a read fails; the bytes read.
size_t read_fully(int fd, std::span<uint8_t> out);

// The 80-byte header read from the descriptor's current position, or
// nothing when fewer bytes come.
std::optional<block_header> read_header(int fd);

// The u32 length of the record at `offset` (the descriptor is moved there
// first; a failed seek shows as a failed read), or nothing when fewer than
// 4 bytes come. The position then stands just past the length.
std::optional<uint32_t> read_record_length(int fd, uint32_t offset);

// Reads the `length` bytes that follow a record length just read and
// decodes them into `record`: true when decoded. A body that runs past the
// end of the file is not read; the position is left at the end of the file,
// as a short read would leave it. Otherwise the position stands just past
// what was read.
bool read_record_body(int fd, uint32_t length, IMACacheChunk *record);

}  // namespace imacache
