/*
 * Reads pieces of a block file: used_size through pread, which leaves the descriptor's position
 * alone, and record lengths and bodies through the position, which they move. A record passes only
 * when it is non-empty, no longer than kLargestChunkRecord and ends within used_size.
 */
#include "reader/record_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diag/log.h"
#include "store/block_format.h"
#include "store/file_io.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

struct FreeDeleter {
  void operator()(uint8_t *p) const { std::free(p); }
};

// True unless the file is known to end before `length` more bytes.
bool file_holds(int fd, uint32_t length) {
  const off_t position = lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (position < 0 || fstat(fd, &st) != 0) return true;  // the read itself decides
  return static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(position) + length;
}

}  // namespace

// False when used_size cannot be read, so the caller goes on to read the record.
bool at_or_past_used_size(int fd, uint32_t offset) {
  uint32_t used = 0;
  return pread(fd, &used, sizeof used, offsetof(block_header, used_size)) == static_cast<ssize_t>(sizeof used) &&
         offset >= used;
}

void close_descriptor(int fd) {
  if (fd > 0) (void)zq_close(fd);
}

std::optional<uint32_t> read_record_length(int fd, uint32_t offset) {
  (void)lseek(fd, offset, SEEK_SET);
  std::array<uint8_t, kRecordLengthSize> bytes{};
  if (read_full(fd, bytes) != bytes.size()) return std::nullopt;
  uint32_t length;
  // The length is taken in host byte order.
  std::memcpy(&length, bytes.data(), sizeof length);
  return length;
}

// Returns used_size when the record at offset breaks it. For example, with used 200, offset 180
// and length 20, 180+4+20=204 > 200, so 200 is returned. Nothing is returned when used_size is
// unreadable or offset already stands at or past it.
std::optional<uint32_t> breaks_used_size(int fd, uint32_t offset, uint32_t length) {
  uint32_t used = 0;
  if (pread(fd, &used, sizeof used, offsetof(block_header, used_size)) != static_cast<ssize_t>(sizeof used)) {
    return std::nullopt;
  }
  if (offset >= used) return std::nullopt;
  if (length != 0 && length <= kLargestChunkRecord && uint64_t{offset} + kRecordLengthSize + length <= used) {
    return std::nullopt;
  }
  return used;
}

std::optional<uint32_t> damaged_record(const char *name, int fd, uint32_t offset, uint32_t length) {
  const std::optional<uint32_t> broken = breaks_used_size(fd, offset, length);
  if (!broken) return std::nullopt;
  const uint32_t used = *broken;
  if (length > kLargestChunkRecord) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "record at %u claims %u bytes, more than a chunk record holds (%u)",
               offset, length, kLargestChunkRecord);
  } else {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "record at %u claims %u bytes, not within used size %u", offset,
               length, used);
  }
  (void)lseek(fd, used, SEEK_SET);
  return used;
}

bool read_record_body(int fd, uint32_t length, IMACacheChunk *record) {
  if (length > kLargestChunkRecord || !file_holds(fd, length)) {
    (void)lseek(fd, 0, SEEK_END);
    return false;
  }
  // The buffer is freed by FreeDeleter on every return.
  const std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t *>(std::malloc(length)));
  if (buffer == nullptr) return false;
  if (read_full(fd, {buffer.get(), length}) != length) return false;
  // The decode allocates the record's contents with malloc, and ChunkRecord::reset releases them
  // with free.
  return tidl_IMACacheChunk_decode_ext(record, buffer.get(), length, std::malloc, nullptr, 0) == TIDL_OK;
}

}  // namespace imacache
