// Turning an event into a cursor, and moving a cursor to the next record.
//
// The meta block is read only under the read side of the meta lock, which
// is never taken twice by one holder: the block search makes its deleted
// test under its own hold, and is_block_deleted (which takes the lock) is
// called only where nothing is held. Block files are read without a lock
// while a writer may append to the current write block; the header's
// used_size, re-read on every step, tells how far records are complete.
#include "reader/lookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/reader.h"
#include "reader/record_io.h"
#include "reader/replaced_block.h"
#include "store/block_file.h"
#include "store/deferred_check.h"
#include "store/file_io.h"

namespace imacache {
namespace {

// Under a meta read hold the caller already has.
bool listed_as_deleted(const ima_cache_meta &meta, uint8_t block) {
  const auto deleted = deleted_blocks(meta);
  return std::find(deleted.begin(), deleted.end(), block) != deleted.end();
}

// The first live block whose table entry ends beyond `event`.
std::optional<uint8_t> find_live_block(uint64_t event) {
  const MetaReadGuard hold;
  const uint64_t last_event = g_meta->last_recorded_event;
  if (last_event < event) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_find_block",
               "%lu attempt to read beyond current cache content %lu", event, last_event);
  }
  for (uint32_t i = 0; i <= g_meta->cur_write_block && is_cache_block(i); ++i) {
    const ima_cache_block_entry &entry = g_meta->blocks[i];
    if (entry.start_event + entry.event_count > event && !listed_as_deleted(*g_meta, static_cast<uint8_t>(i))) {
      return static_cast<uint8_t>(i);
    }
  }
  return std::nullopt;
}

std::optional<block_header> read_header(int fd) {
  block_header header{};
  if (!read_block_header(fd, header)) return std::nullopt;
  return header;
}

// 0 without a meta block: nothing to cross into beyond block 0.
uint8_t current_write_block() {
  if (g_meta == nullptr) return 0;
  const MetaReadGuard hold;
  return g_meta->cur_write_block;
}

}  // namespace

int is_block_deleted(uint8_t block) {
  if (g_meta == nullptr) return 0;
  const MetaReadGuard hold;
  return listed_as_deleted(*g_meta, block) ? 1 : 0;
}

namespace {

#define NEXT_LOG(...) IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_find_next_block", __VA_ARGS__)

// at_ima_cache_find_next_block, entering a block through `open_block`.
template <typename OpenBlock>
int find_next_block(uint8_t *block, uint32_t *offset, int32_t *fd, const OpenBlock &open_block) {
  // A descriptor below 1 names no file: never read standard input as a block.
  if (block == nullptr || offset == nullptr || fd == nullptr || *fd < 1) {
    NEXT_LOG("Invalid args");
    return -1;
  }
  const uint8_t current = *block;
  off_t pos = lseek(*fd, 0, SEEK_CUR);
  if (pos < 0) {
    NEXT_LOG("lseek(cur) returned an error: %d, %s", errno, strerror(errno));
    pos = -1;
  }

  // The write position is read before the header: a block is closed (its
  // final header written) before the position moves past it, so a block
  // seen as passed has its last records in the header read after.
  const uint8_t last = current_write_block();
  // The header is read anew on every step, so appended records are seen.
  const bool rewound = lseek(*fd, 0, SEEK_SET) == 0;
  if (!rewound) NEXT_LOG("lseek(set) returned an error: %d, %s", errno, strerror(errno));
  const std::optional<block_header> header = rewound ? read_header(*fd) : std::nullopt;
  if (!header) {
    NEXT_LOG("Invalid args, block is not readable %u", current);
    close_descriptor(*fd);
    *fd = -1;
    return -1;
  }
  if (pos >= 0 && header->used_size > static_cast<uint32_t>(pos)) {
    *offset = static_cast<uint32_t>(pos);
    return 1;
  }
  // At the end of a file that is no longer the block's: go on in the new one.
  if (pos >= static_cast<off_t>(BLOCK_HEADER_SIZE) && follow_replaced_block(current, static_cast<uint32_t>(pos), *fd)) {
    const off_t moved = lseek(*fd, 0, SEEK_CUR);
    const std::optional<block_header> fresh = lseek(*fd, 0, SEEK_SET) == 0 ? read_header(*fd) : std::nullopt;
    (void)lseek(*fd, moved, SEEK_SET);
    *offset = static_cast<uint32_t>(moved);
    return fresh && fresh->used_size > static_cast<uint32_t>(moved) ? 1 : 0;
  }

  // This block is exhausted: cross into the next live one, if there is one.
  const uint8_t first_next = static_cast<uint8_t>(current + 1);
  if (first_next <= last) {
    close_descriptor(*fd);
    *fd = -1;
    for (uint32_t next = first_next; next <= last; ++next) {
      if (is_block_deleted(static_cast<uint8_t>(next)) == 1) continue;
      const int opened = open_block(static_cast<int>(next));
      if (opened < 1) break;  // the blocks after it are not tried
      *fd = opened;
      *block = static_cast<uint8_t>(next);
      *offset = BLOCK_HEADER_SIZE;
      return 1;
    }
  }

  // Nothing further: leave the cursor as it came.
  if (pos > 0 && *fd > 0 && lseek(*fd, pos, SEEK_SET) < 0) {
    NEXT_LOG("lseek(set) error: %d,%s", errno, strerror(errno));
  }
  return 0;
}

#undef NEXT_LOG

}  // namespace

int at_ima_cache_find_next_block(uint8_t *block, uint32_t *offset, int32_t *fd) {
  return find_next_block(block, offset, fd, [](int next) { return open_cache_block(next, O_RDONLY, 0); });
}

int find_next_block_deferring(uint8_t *block, uint32_t *offset, int32_t *fd, DeferredCheck &check) {
  return find_next_block(block, offset, fd,
                         [&check](int next) { return open_cache_block_deferred(next, O_RDONLY, check); });
}

std::optional<int> step_quietly(IMACacheChunk *record, uint32_t *offset, int32_t *fd) {
  if (*fd < 1) return std::nullopt;
  const off_t pos = lseek(*fd, 0, SEEK_CUR);
  if (pos < 0 || lseek(*fd, 0, SEEK_SET) != 0) return std::nullopt;
  const std::optional<block_header> header = read_header(*fd);
  const bool within = header && header->used_size > static_cast<uint32_t>(pos);
  if (within) {
    if (const std::optional<int> read = read_chunk_quietly(static_cast<uint32_t>(pos), *fd, record)) {
      *offset = static_cast<uint32_t>(pos);
      return read;
    }
  }
  // As it came: the step proper starts from this position.
  (void)lseek(*fd, pos, SEEK_SET);
  return std::nullopt;
}

}  // namespace imacache

extern "C" int at_ima_cache_find_block(uint64_t event, uint8_t *block, uint32_t *offset, int32_t *fd) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    using namespace imacache;
    if (block == nullptr || offset == nullptr || fd == nullptr) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_find_block", "Invalid args");
      return -1;
    }
    *block = 0;
    *offset = 0;
    *fd = 0;
    if (g_meta == nullptr) return -1;

    const std::optional<uint8_t> found = find_live_block(event);
    if (!found) return -1;
    *block = *found;
    const int opened = open_cache_block(*found, O_RDONLY, 0);
    if (opened < 1) return -1;
    *fd = opened;
    const std::optional<block_header> header = read_header(opened);
    if (!header) {
      close_descriptor(opened);
      *fd = -1;
      return -1;
    }

    const uint64_t first = header->start_event;
    const uint32_t end = header->used_size;
    uint32_t position = BLOCK_HEADER_SIZE;
    // Records before the event's: its distance in whole chunks.
    const auto records_before = event > first ? static_cast<int32_t>((event - first) / MAX_IMA_EVENTS) : 0;
    if (records_before >= 1 && end > BLOCK_HEADER_SIZE) {
      for (int32_t k = 0; k < records_before; ++k) {
        const std::optional<uint32_t> length = read_record_length(opened, position);
        if (!length) {
          close_descriptor(opened);
          *fd = -1;
          *block = 0;
          *offset = position;
          return -1;
        }
        uint64_t next = uint64_t{position} + kRecordLengthSize + *length;
        if (next >= end || *length == 0 || *length > kLargestChunkRecord) {
          // A record that claims to run past the used part, to be empty within
          // it or longer than any record, ends the walk at used_size, where no
          // further record is found: nothing after it can be located.
          if (next > end || *length == 0 || *length > kLargestChunkRecord) {
            IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_find_block",
                       "record at %u of block %u claims %u bytes, not within used size %u", position, *block,
                       *length, end);
            next = end;
          }
          position = static_cast<uint32_t>(std::min<uint64_t>(next, end));
          break;
        }
        position = static_cast<uint32_t>(next);
      }
    }
    *offset = position;
    return 1;
  });
}
