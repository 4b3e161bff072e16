/*
 * Recovers the write position from the block files' headers alone. header_of opens a block file
 * without following links and rejects anything that is not a regular file or has another header
 * version. position_from_files walks the blocks from highest to lowest until it finds a closed
 * one, and chunks_written adds the full chunks of the block after it.
 */
#include "cache/files_position.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "cache/meta_block.h"
#include "diag/log.h"
#include "store/block_format.h"
#include "store/file_io.h"
#include "store/unique_fd.h"

namespace imacache {
namespace {

std::optional<block_header> header_of(const std::string &dir, uint32_t block) {
  std::array<char, kPathSize> path{};
  if (!format_block_path(path, dir.c_str(), static_cast<int>(block))) return std::nullopt;
  const UniqueFd fd = open_fd(path.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  block_header header{};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !read_block_header(fd.get(), header) ||
      header.version != CACHE_BLOCK_VERSION) {
    return std::nullopt;
  }
  return header;
}

// A block counts as closed only when it has an end_time and exactly a full block of events; a full
// block without an end_time is passed over.
bool closed(const block_header &h) { return h.end_time != 0 && h.event_count == EVENTS_PER_BLOCK; }

// The chunks of write block `block` its header names, when they sit where
// the block's number puts them.
uint32_t chunks_written(const std::string &dir, uint32_t block) {
  const std::optional<block_header> h = header_of(dir, block);
  // Any of these yields 0, so a torn or misplaced header adds no chunks: an empty block, a full
  // block, a count that is not whole chunks, or a start_event that does not match the block's
  // number.
  if (!h || h->event_count == 0 || h->event_count >= EVENTS_PER_BLOCK || h->event_count % MAX_IMA_EVENTS != 0 ||
      h->start_event != first_event_of_block(block)) {
    return 0;
  }
  return static_cast<uint32_t>(h->event_count / MAX_IMA_EVENTS);
}

}  // namespace

std::optional<FilesPosition> position_from_files(const std::string &dir) {
  // Counting down makes the first closed block found the highest one; the test block-- > 0 ends
  // after block 0 without wrapping.
  for (uint32_t block = MAX_CACHE_BLOCKS; block-- > 0;) {
    const std::optional<block_header> h = header_of(dir, block);
    if (!h || !closed(*h)) continue;
    FilesPosition position;
    // When block 199 is closed no block follows it, so 199 stays the write block with last chunk
    // 20000. Otherwise, with block 4 closed and block 5 holding 30 chunks of events, the write
    // block is 5 and the last chunk is 500 + 30 = 530.
    if (block + 1 == MAX_CACHE_BLOCKS) {
      position.write_block = static_cast<uint8_t>(block);
      position.last_chunk = last_chunk_of_block(block);
    } else {
      position.write_block = static_cast<uint8_t>(block + 1);
      position.last_chunk = last_chunk_of_block(block) + chunks_written(dir, block + 1);
    }
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "check_kernel_and_update_shm",
               "no kernel block tells the position: block files of %s give write block %u, last chunk %u",
               dir.c_str(), unsigned{position.write_block}, position.last_chunk);
    return position;
  }
  return std::nullopt;
}

}  // namespace imacache
