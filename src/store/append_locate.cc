// locate_block_to_append: the cache is filled strictly in event order, so a
// chunk either continues it, is already in it, or leaves a gap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "store/append_steps.h"
#include "store/block_file.h"
#include "store/block_path.h"
#include "store/file_io.h"
#include "store/validation.h"

namespace imacache {
namespace {

#define LOCATE_LOG(...) IMA_LOG_AS(attest_dbg_flag_cache_lib, kLocateStep, __VA_ARGS__)

uint8_t current_write_block() {
  MetaReadGuard hold;
  return g_meta->cur_write_block;
}

// The path of block `block` when its file exists but ends inside its
// header: a creation cut short (the process died before the space was
// reserved), which cannot hold a chunk.
std::optional<std::array<char, kPathSize>> creation_cut_short(uint8_t block) {
  std::array<char, kPathSize> path{};
  struct stat st {};
  if (!block_path(block, path) || stat(path.data(), &st) != 0) return std::nullopt;
  if (st.st_size >= static_cast<off_t>(BLOCK_HEADER_SIZE)) return std::nullopt;
  return path;
}

// Opens (creating if needed) block `block` for the append and positions it
// at the header's used_size, which is checked before it is trusted.
bool open_for_append(uint8_t block, const PendingAppend &append, AppendTarget &target) {
  UniqueFd fd(open_cache_block_for_append(block, append, target.pending));
  if (!fd.valid()) {
    // Left in place it would refuse every later append; this process holds
    // the cache write lock, so nobody else is making it.
    if (const auto path = creation_cut_short(block)) {
      LOCATE_LOG("Block %d ends inside its header: its creation was cut short, made again", block);
      remove_block(path->data());
      fd = UniqueFd(open_cache_block_for_append(block, append, target.pending));
    }
  }
  // Sealed immutable: a close cut short after the seal, which the caller
  // resumes without writing to it.
  // (The last block stays current once closed: nothing to resume there.)
  const bool sealed = !fd.valid() && errno == EPERM && block + 1u < MAX_CACHE_BLOCKS;
  if (sealed) {
    target.pending.reset();
    fd = UniqueFd(open_cache_block(block, O_RDONLY, 0));
  }
  if (!fd.valid()) return false;
  if (!read_block_header(fd.get(), target.header)) {
    LOCATE_LOG("Failed to read the header of block %d", block);
    return false;
  }
  if (sealed && (target.header.end_time == 0 || target.header.event_count < EVENTS_PER_BLOCK)) {
    LOCATE_LOG("Block %d is sealed but not closed", block);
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

Located locate_block_to_append(uint64_t start_event, const PendingAppend &append, AppendTarget &target) {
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
    return Located::cached;
  }
  if (last + 1 != start_event) {
    LOCATE_LOG("Attempt to add discontiguos chunk %lu -> %lu ", last, start_event);
    return Located::refused;
  }
  if (!open_for_append(block, append, target)) return Located::refused;
  // The header (its digest checked on open) is what the disk holds; the
  // meta block may lag it by the one chunk whose append died after the
  // header write.
  const block_header &header = target.header;
  if (header.event_count != 0 && header.start_event + header.event_count > start_event) {
    if (header.start_event + header.event_count == start_event + MAX_IMA_EVENTS) {
      LOCATE_LOG("Chunk %lu is on disk in block %d but not counted", start_event, block);
      return Located::uncounted;
    }
    LOCATE_LOG("Block %d holds events up to %lu, beyond chunk %lu", block,
               header.start_event + header.event_count - 1, start_event);
    return Located::refused;
  }
  if (header.event_count < EVENTS_PER_BLOCK) return Located::append;

  // Full but still current: close it now and go on in the next block.
  block_end(block, target.fd.get(), &target.header);
  target.fd.reset();
  const uint8_t next = current_write_block();
  if (next == block) return Located::refused;  // the last block is full
  return open_for_append(next, append, target) ? Located::append : Located::refused;
}

}  // namespace imacache
