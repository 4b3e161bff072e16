/*
 * Moves a reading cursor from a block file that has been removed to the file that now stands at
 * the block's path. It counts the records the cursor passed in the old file and finds the offset
 * behind the same number of records in the new one. It swaps descriptors only after every check
 * has passed, so a false return leaves the caller's descriptor open and at its old position. All
 * reads use pread, which never moves either position.
 */
#include "reader/replaced_block.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "diag/log.h"
#include "reader/record_io.h"
#include "store/block_file.h"
#include "store/block_format.h"
#include "store/block_path.h"
#include "store/unique_fd.h"

namespace imacache {
namespace {

// pread at offset 0 leaves the descriptor's position alone, so this can inspect a cursor's file
// without moving it. A short read of the header gives nothing.
std::optional<block_header> header_at(int fd) {
  block_header header{};
  if (pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  return header;
}

// The offset behind the first `count` records of a block, walking their
// lengths within its used part; nothing when it holds fewer.
std::optional<uint32_t> behind_records(int fd, uint32_t used_size, uint32_t count) {
  // Each record must have a nonzero length and end at or before used_size; the sums are widened to
  // 64 bits so a huge length cannot wrap past the check. Example: with count 2 and lengths 10 and
  // 20, the result is BLOCK_HEADER_SIZE plus two kRecordLengthSize plus 30.
  uint32_t offset = BLOCK_HEADER_SIZE;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t length = 0;
    if (uint64_t{offset} + kRecordLengthSize > used_size ||
        pread(fd, &length, sizeof length, offset) != static_cast<ssize_t>(sizeof length) || length == 0 ||
        uint64_t{offset} + kRecordLengthSize + length > used_size) {
      return std::nullopt;
    }
    offset += kRecordLengthSize + length;
  }
  return offset;
}

// How many records lie before `position` in the file `fd` has open.
std::optional<uint32_t> records_before(int fd, uint32_t position) {
  // The header is read only to make sure the file has one.
  const std::optional<block_header> header = header_at(fd);
  if (!header) return std::nullopt;
  uint32_t offset = BLOCK_HEADER_SIZE;
  uint32_t count = 0;
  while (offset < position) {
    uint32_t length = 0;
    if (pread(fd, &length, sizeof length, offset) != static_cast<ssize_t>(sizeof length) || length == 0) {
      return std::nullopt;
    }
    offset += kRecordLengthSize + length;
    ++count;
  }
  // The walk must land exactly on `position`, or the cursor stood inside a record. A position
  // equal to BLOCK_HEADER_SIZE counts zero records.
  if (offset != position) return std::nullopt;
  return count;
}

}  // namespace

bool follow_replaced_block(uint8_t block, uint32_t position, int32_t &fd) {
  std::array<char, kPathSize> path{};
  struct stat now {}, open_one {};
  // A path that does not resolve, or a descriptor that cannot be stat'ed, counts as not replaced.
  if (!block_path(block, path) || stat(path.data(), &now) != 0 || fstat(fd, &open_one) != 0) return false;
  if (now.st_ino == open_one.st_ino && now.st_dev == open_one.st_dev) return false;

  const std::optional<uint32_t> read = records_before(fd, position);
  const std::optional<block_header> old_header = header_at(fd);
  if (!read || !old_header) return false;
  UniqueFd fresh(open_cache_block(block, O_RDONLY, 0));
  if (!fresh.valid()) return false;
  const std::optional<block_header> header = header_at(fresh.get());
  // An equal start_event shows that the new file holds the same kernel blocks, so the count of
  // records read in the old file marks the same place in the new one.
  if (!header || header->start_event != old_header->start_event) return false;
  const std::optional<uint32_t> offset = behind_records(fresh.get(), header->used_size, *read);
  if (!offset) return false;  // not drained that far again yet
  if (lseek(fresh.get(), *offset, SEEK_SET) != static_cast<off_t>(*offset)) return false;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_find_next_block",
             "block %u was made again: the cursor goes on in its new file behind record %u", unsigned{block}, *read);
  // The old descriptor is closed only now, after the new position is set.
  close_descriptor(fd);
  fd = fresh.release();
  return true;
}

}  // namespace imacache
