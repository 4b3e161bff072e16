// block_end: closes a block whose 100th chunk has been written. The file is
// cut to what it uses, sealed immutable, and the kernel may then free the
// 100 kernel blocks it holds: they are safely on disk.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "imacache/oper.h"
#include "kernel/kernel_block.h"
#include "kernel/kernel_ctrl.h"
#include "store/block_file.h"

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

// The commit of the close: until the write position moves, readers of other
// processes take the block for the current write block, and an append finds
// it full and resumes the close. The size is accounted in the same hold so
// that a close cut short is never accounted twice or not at all.
uint64_t advance_past(uint8_t block, uint32_t used_size) {
  if (g_meta == nullptr) return 0;
  MetaWriteGuard hold;
  if (block + 1u < MAX_CACHE_BLOCKS) g_meta->cur_write_block = static_cast<uint8_t>(block + 1);  // the last stays
  g_meta->cache_size = g_meta->cache_size + used_size - CACHE_BLOCK_FILE_SIZE;
  return g_meta->cache_size;
}

// True when the kernel took the request.
bool free_kernel_blocks(uint8_t block) {
  constexpr int kFreed = static_cast<int>(kBlocksFreedPerRequest);
  const FreeOutcome outcome = request_kernel_block_free();
  if (outcome == FreeOutcome::refused) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "block_end", "Failed to free kernel memory corresponding to %d cache block",
               block);
    IMA_RAISE(ima_kernel_drain_fail, kFreed);
  } else {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "block_end", "Deleted kernel blocks succeeded for block %d", block);
    IMA_RAISE(ima_kernel_drain_success, kFreed);
  }
  return outcome == FreeOutcome::served;
}

}  // namespace

// Every step up to the advance can be cut short by a crash and is done
// again by the append that finds the block full, closed and still current:
// the header and its digest are final first, then the seal, the advance, and
// only then the free request, so that the kernel never frees blocks twice.
void block_end(uint8_t block, int fd, block_header *header) {
  if (header == nullptr || block >= MAX_CACHE_BLOCKS) return;
  if (header->end_time != 0) {
    IMA_LOG("block %d already closed", block);
    // The full last block stays current once closed: nothing is due. Any
    // other block closed but still current was left by a closer that
    // stopped before the advance.
    if (block + 1u >= MAX_CACHE_BLOCKS || !is_current(block)) return;
  } else {
    if (ftruncate(fd, header->used_size) != 0) {
      IMA_LOG("Cannot truncate block %d: %s", block, std::strerror(errno));
    }
    header->end_time = time(nullptr);
    write_block_header_whole(fd, header, block);
  }
  update_oper_block_size(header->used_size, block);
  seal(fd);
  if (g_meta != nullptr) update_oper_cache_size(advance_past(block, header->used_size));
  free_kernel_blocks(block);
}

void free_kernel_blocks_left_behind() {
  if (g_meta == nullptr) return;
  for (unsigned asked = 0; asked < MAX_CACHE_BLOCKS; ++asked) {
    uint8_t completed = 0;
    uint64_t start_event = 0;
    {
      MetaReadGuard hold;
      if (g_meta->cur_write_block == 0) return;
      completed = static_cast<uint8_t>(g_meta->cur_write_block - 1);
      start_event = g_meta->blocks[completed].start_event;
    }
    if (start_event == 0) return;
    // The kernel frees its oldest blocks first: while it holds the first
    // one of the last completed block, every block it would free is cached.
    const int64_t first = static_cast<int64_t>((start_event - 1) / MAX_IMA_EVENTS + 1);
    if (!kernel_block_exists(kernel_block_path(first))) return;
    IMA_LOG("kernel still holds block %ld of completed block %d", static_cast<long>(first), completed);
    if (!free_kernel_blocks(completed)) return;
  }
}

}  // namespace imacache
