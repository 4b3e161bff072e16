// locate_block_to_append: the cache is filled strictly in event order, so a
// chunk either continues it, is already in it, or leaves a gap.
#include <fcntl.h>
#include <unistd.h>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "store/append_steps.h"
#include "store/block_file.h"
#include "store/file_io.h"

namespace imacache {
namespace {

#define LOCATE_LOG(...) IMA_LOG_AS(attest_dbg_flag_cache_lib, kLocateStep, __VA_ARGS__)

uint8_t current_write_block() {
  MetaReadGuard hold;
  return g_meta->cur_write_block;
}

// Opens (creating if needed) block `block` for the append and positions it
// at the header's used_size, which is checked before it is trusted.
bool open_for_append(uint8_t block, const PendingAppend &append, AppendTarget &target) {
  UniqueFd fd(open_cache_block_for_append(block, append, target.pending));
  if (!fd.valid()) return false;
  if (!read_block_header(fd.get(), target.header)) {
    LOCATE_LOG("Failed to read the header of block %d", block);
    return false;
  }
  const uint32_t used_size = target.header.used_size;
  if (used_size < BLOCK_HEADER_SIZE) {
    LOCATE_LOG("Block %d uses %u bytes, less than its header", block, used_size);
    return false;
  }
  if (lseek(fd.get(), used_size, SEEK_SET) != static_cast<off_t>(used_size)) return false;
  target.fd = std::move(fd);
  target.block = block;
  return true;
}

}  // namespace

int locate_block_to_append(uint64_t start_event, const PendingAppend &append, AppendTarget &target) {
  uint8_t block = 0;
  uint64_t last = 0;
  {
    MetaReadGuard hold;
    block = g_meta->cur_write_block;
    last = g_meta->last_recorded_event;
  }
  LOCATE_LOG("last event in cache %lu", last);
  LOCATE_LOG("chunk start event %lu", start_event);
  // A chunk that starts at or before the last recorded event is cached.
  if (last >= start_event) {
    LOCATE_LOG("Chunk already in the cache %lu ", start_event);
    return 0;
  }
  if (last + 1 != start_event) {
    LOCATE_LOG("Attempt to add discontiguos chunk %lu -> %lu ", last, start_event);
    return -1;
  }
  if (!open_for_append(block, append, target)) return -1;
  if (target.header.event_count < EVENTS_PER_BLOCK) return 1;

  // Full but still current: close it now and go on in the next block.
  block_end(block, target.fd.get(), &target.header);
  target.fd.reset();
  const uint8_t next = current_write_block();
  if (next == block) return -1;  // the last block is full
  return open_for_append(next, append, target) ? 1 : -1;
}

}  // namespace imacache
