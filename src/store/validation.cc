// One block's check, and the removal of a block file.
#include "store/validation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "store/unique_fd.h"

namespace imacache {

int validate_block(uint8_t block, const char *path, const block_header *header) {
  if (header == nullptr || block >= MAX_CACHE_BLOCKS) return -1;
  IMA_LOG("Entered for BLOCKK>> %s", path);
  if (header->version != CACHE_BLOCK_VERSION) {
    IMA_LOG("%d block version missmatch ", block);
    IMA_RAISE(ima_disk_corrupt_block, path);
    return -1;
  }
  uint8_t digest[kBlockHashSize];
  if (calculate_cache_block_hash(path, header->used_size, digest) != 1) {
    IMA_LOG("%d cannot determine block hash %s", block, path);
    IMA_RAISE(ima_disk_corrupt_block, path);
    return -1;
  }
  if (std::memcmp(digest, header->block_hash, kBlockHashSize) == 0) return 1;
  IMA_RAISE(ima_disk_corrupt_block, path);
  IMA_LOG("block corrupted>> %s", path);
  return -1;
}

void remove_block(const char *path) {
  _lstrace(attestation_agent_ltrace, lt_point_str(50), path);
  IMA_LOG("block name being deleted:%s", path);
  // A full block is immutable; the attribute goes first or the file stays.
  if (UniqueFd fd = open_fd(path, O_RDONLY); fd.valid()) {
    int flags = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      if (ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        IMA_LOG("Cannot unset the flags to to make the block immutable");
      }
    }
  }
  (void)std::remove(path);
}

}  // namespace imacache
