// The chunk record reader and the iterator over the whole cache that
// validation and recovery use. Neither verifies signatures nor drains.
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include "diag/log.h"
#include "imacache/reader.h"
#include "reader/record_io.h"
#include "reader/lookup.h"

namespace imacache {
namespace {

// The soft limit on the data segment, or nothing when unlimited (or unknown).
std::optional<rlim_t> data_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

}  // namespace

std::optional<uint64_t> record_size_limit() { return data_limit(); }

int read_chunk(uint32_t offset, int32_t fd, IMACacheChunk *record) {
  const std::optional<rlim_t> limit = data_limit();
  if (fd < 1 || record == nullptr) {
    IMA_LOG("Invalid args");
    return -1;
  }
  const std::optional<uint32_t> length = read_record_length(fd, offset);
  if (!length) {
    IMA_LOG("Failed to read chunk at offset %u", offset);
    return -1;
  }
  const off_t after_length = lseek(fd, 0, SEEK_CUR);
  const bool damaged = damaged_record(__func__, fd, offset, *length).has_value();
  if (*length == 0 && !damaged) {
    IMA_LOG("NO MORE DATA");
    return 0;
  }
  if (limit && *length >= *limit) {
    IMA_LOG("Rlimit reached because of chunk corruption");
    (void)lseek(fd, after_length, SEEK_SET);
    return -1;
  }
  if (damaged) return -1;
  return read_record_body(fd, *length, record) ? 1 : -1;
}

std::optional<int> read_chunk_quietly(uint32_t offset, int32_t fd, IMACacheChunk *record) {
  const std::optional<rlim_t> limit = data_limit();
  if (fd < 1 || record == nullptr) return std::nullopt;
  const std::optional<uint32_t> length = read_record_length(fd, offset);
  // Whatever read_chunk would log (the end of the data, a damaged or
  // oversized record) is left to it.
  if (!length || *length == 0 || (limit && *length >= *limit) || breaks_used_size(fd, offset, *length)) {
    return std::nullopt;
  }
  return read_record_body(fd, *length, record) ? 1 : -1;
}

int at_ima_chunk_read_start(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd) {
  if (record == nullptr || block == nullptr || offset == nullptr || fd == nullptr) {
    IMA_LOG("Invalid args");
    return -1;
  }
  // Event 0: the first live block, at its first record.
  if (at_ima_cache_find_block(0, block, offset, fd) != 1) return -1;
  return read_chunk(*offset, *fd, record) == 1 ? 1 : -1;
}

int at_ima_chunk_read_next(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd) {
  if (record == nullptr || block == nullptr || offset == nullptr || fd == nullptr) {
    IMA_LOG("Invalid args");
    return -1;
  }
  const int moved = at_ima_cache_find_next_block(block, offset, fd);
  if (moved != 1) return moved;
  return read_chunk(*offset, *fd, record);
}

}  // namespace imacache
