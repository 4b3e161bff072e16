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

// Until this, readers of other processes take the block for the current
// write block; its header and digest must be final before.
void advance_past(uint8_t block) {
  if (block + 1u >= MAX_CACHE_BLOCKS || g_meta == nullptr) return;  // the last stays current
  MetaWriteGuard hold;
  g_meta->cur_write_block = static_cast<uint8_t>(block + 1);
}

bool is_current(uint8_t block) {
  if (g_meta == nullptr) return false;
  MetaReadGuard hold;
  return g_meta->cur_write_block == block;
}

}  // namespace

void block_end(uint8_t block, int fd, block_header *header) {
  if (header == nullptr || block >= MAX_CACHE_BLOCKS) return;
  if (header->end_time != 0) {
    IMA_LOG("block %d already closed", block);
    // The full last block: its size is accounted and its kernel blocks
    // freed already (a file system let it be opened for writing). Any other
    // block closed but still current was left by a closer that stopped
    // before the advance; what follows the header rewrite is still due.
    if (block + 1u >= MAX_CACHE_BLOCKS || !is_current(block)) return;
  } else {
    if (ftruncate(fd, header->used_size) != 0) {
      IMA_LOG("Cannot truncate block %d: %s", block, std::strerror(errno));
    }
    header->end_time = time(nullptr);
    write_block_header_whole(fd, header, block);
  }
  advance_past(block);
  update_oper_block_size(header->used_size, block);
  if (g_meta != nullptr) {
    uint64_t cache_size = 0;
    {
      MetaWriteGuard hold;
      g_meta->cache_size = g_meta->cache_size + header->used_size - CACHE_BLOCK_FILE_SIZE;
      cache_size = g_meta->cache_size;
    }
    update_oper_cache_size(cache_size);
  }
  seal(fd);

  constexpr int kFreed = static_cast<int>(kBlocksFreedPerRequest);
  if (request_kernel_block_free() == FreeOutcome::refused) {
    IMA_LOG("Failed to free kernel memory corresponding to %d cache block", block);
    IMA_RAISE(ima_kernel_drain_fail, kFreed);
  } else {
    IMA_LOG("Deleted kernel blocks succeeded for block %d", block);
    IMA_RAISE(ima_kernel_drain_success, kFreed);
  }
}

}  // namespace imacache
