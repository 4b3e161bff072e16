// block_end: closes a block whose 100th chunk has been written. The file is
// cut to what it uses, sealed immutable, and the kernel may then free the
// 100 kernel blocks it holds: they are safely on disk.
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "imacache/oper.h"
#include "kernel/kernel_block.h"
#include "store/block_file.h"
#include "store/block_path.h"
#include "store/cache_size.h"
#include "store/file_io.h"
#include "store/kernel_free.h"
#include "store/unique_fd.h"

namespace imacache {
namespace {

static_assert(FS_IMMUTABLE_FL == 0x10 && FS_IOC_GETFLAGS == 0x80086601 && FS_IOC_SETFLAGS == 0x40086602);

void seal(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "block_end", "Cannot set the flags to make the block immutable");
  }
}

bool is_current(uint8_t block) {
  if (g_meta == nullptr) return false;
  MetaReadGuard hold;
  return g_meta->cur_write_block == block;
}

bool is_last(uint8_t block) { return block + 1u >= MAX_CACHE_BLOCKS; }

// The commit of the close: until the write position moves, readers of other
// processes take the block for the current write block, and an append finds
// it full and resumes the close. The last block stays current.
void advance_past(uint8_t block) {
  if (g_meta == nullptr || is_last(block)) return;
  MetaWriteGuard hold;
  g_meta->cur_write_block = static_cast<uint8_t>(block + 1);
}

// The first kernel block that cache block `block` holds.
int64_t first_kernel_block(uint8_t block) { return int64_t{first_chunk_of_block(block)}; }

bool kernel_holds_first_of(uint8_t block) {
  return kernel_block_exists(kernel_block_path(first_kernel_block(block)));
}

// True when block `block`'s file reads as closed: full, with its end_time.
bool closed_on_disk(uint8_t block) {
  std::array<char, kPathSize> path{};
  if (!block_path(block, path)) return false;
  const UniqueFd fd = open_fd(path.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  block_header header{};
  return fd.valid() && read_block_header(fd.get(), header) && header.end_time != 0 &&
         header.event_count >= EVENTS_PER_BLOCK;
}

}  // namespace

// Every step up to the advance can be cut short by a crash and is done
// again by the append that finds the block full, closed and still current:
// the header and its digest are final and read back first, then the seal,
// the advance, and only then the free request, so that the kernel frees
// only what a closed block holds, and never twice. The last block stays
// current: its close is finished (sealed, freed) while the kernel still
// holds its first kernel block.
void block_end(uint8_t block, int fd, block_header *header) {
  if (header == nullptr || block >= MAX_CACHE_BLOCKS) return;
  if (header->end_time != 0) {
    IMA_LOG("block %d already closed", block);
    // Closed and advanced past: nothing is due. Closed but still current:
    // a closer stopped before the advance (or, for the last block, maybe
    // before its free request).
    if (!is_current(block)) return;
    if (is_last(block) && !kernel_holds_first_of(block)) return;
  } else {
    header->end_time = time(nullptr);
    // The cut and the start of the writing to disk (which the seal would
    // otherwise wait for) run while the final digest is computed: neither
    // touches the bytes it covers.
    const auto cut = [&] {
      if (ftruncate(fd, header->used_size) != 0) {
        IMA_LOG("Cannot truncate block %d: %s", block, std::strerror(errno));
      }
      (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    };
    if (!write_block_header_whole(fd, header, block, cut)) {
      // Nothing is freed for a block that does not read back whole: it
      // stays current, and the next append finds out what it holds.
      IMA_LOG("Close of block %d not confirmed on disk: it stays current, nothing is freed", block);
      return;
    }
  }
  update_oper_block_size(header->used_size, block);
  seal(fd);
  advance_past(block);
  if (g_meta != nullptr) update_oper_cache_size(recount_cache_size());
  (void)free_kernel_blocks_of(block);
}

void free_kernel_blocks_left_behind() {
  if (g_meta == nullptr) return;
  uint8_t current = 0;
  {
    MetaReadGuard hold;
    const std::optional<uint8_t> cur = current_block(*g_meta);
    if (!cur) return;
    current = *cur;
  }
  // The last completed block: the one before the write block, or the last
  // block itself once closed (it stays current).
  uint8_t completed = 0;
  if (is_last(current) && closed_on_disk(current)) {
    completed = current;
  } else if (current == 0) {
    return;
  } else {
    completed = static_cast<uint8_t>(current - 1);
  }
  // While the kernel holds the first kernel block of the last completed
  // block, a request frees only cached blocks.
  if (!kernel_holds_first_of(completed)) return;
  IMA_LOG("kernel still holds block %ld of completed block %d", static_cast<long>(first_kernel_block(completed)),
          completed);
  (void)free_kernel_blocks_of(completed);
}

}  // namespace imacache
