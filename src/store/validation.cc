// One block's check, and the removal of a block file.
#include "store/validation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "store/digest_pair.h"
#include "store/file_io.h"
#include "store/regular_file.h"
#include "store/unique_fd.h"

namespace imacache {
namespace {

// A block that holds events starts at event 100000 b + 1; an empty one has
// no start event yet.
bool starts_where_its_number_says(uint8_t block, const block_header &header) {
  if (header.start_event == 0 && header.event_count == 0) return true;
  return header.start_event == uint64_t{EVENTS_PER_BLOCK} * block + 1;
}

}  // namespace

void note_block_check(const char *path) {
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_block", "Entered for BLOCKK>> %s", path);
}

int validate_block_start(uint8_t block, const char *path, const block_header *header) {
  if (header == nullptr || block >= MAX_CACHE_BLOCKS) return -1;
  note_block_check(path);
  if (header->version != CACHE_BLOCK_VERSION) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_block", "%d block version missmatch ", block);
    IMA_RAISE(ima_disk_corrupt_block, path);
    return -1;
  }
  // Counters are taken from the header into the meta block: its start event
  // must be the block's own once the block holds events.
  if (!starts_where_its_number_says(block, *header)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_block", "%d block start event %lu is not its own", block,
               static_cast<unsigned long>(header->start_event));
    IMA_RAISE(ima_disk_corrupt_block, path);
    return -1;
  }
  return 1;
}

int validate_block_finish(uint8_t block, const char *path, const block_header *header,
                          const std::function<int(uint8_t *)> &digest_step) {
  uint8_t digest[kBlockHashSize];
  if (digest_step(digest) != 1) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_block", "%d cannot determine block hash %s", block, path);
    IMA_RAISE(ima_disk_corrupt_block, path);
    return -1;
  }
  if (std::memcmp(digest, header->block_hash, kBlockHashSize) == 0) return 1;
  IMA_RAISE(ima_disk_corrupt_block, path);
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_block", "block corrupted>> %s", path);
  return -1;
}

int validate_block_using(uint8_t block, const char *path, const block_header *header,
                         const std::function<int(uint8_t *)> &digest_step) {
  if (validate_block_start(block, path, header) != 1) return -1;
  return validate_block_finish(block, path, header, digest_step);
}

int validate_block(uint8_t block, const char *path, const block_header *header) {
  return validate_block_using(block, path, header, [&](uint8_t *digest) {
    return calculate_cache_block_hash(path, header->used_size, digest);
  });
}

int validate_block_for_append(uint8_t block, const char *path, const block_header *header,
                              const PendingAppend &append, std::optional<PendingDigest> &pending) {
  pending.reset();
  const std::optional<block_header> after = header != nullptr ? header_after(*header, append) : std::nullopt;
  if (!after) return validate_block(block, path, header);
  std::optional<BlockDigest> next;
  const int valid = validate_block_using(block, path, header, [&](uint8_t *digest) {
    const auto head = header_bytes(*after).subspan<kDigestStart, kDigestedHeaderSize>();
    return calculate_block_hash_and_next(path, header->used_size, digest, head, append.record, next);
  });
  if (valid == 1 && next) pending = PendingDigest{*after, *next};
  return valid;
}

void remove_block(const char *path) {
  _lstrace(attestation_agent_ltrace, lt_point_str(50), path);
  IMA_LOG("block name being deleted:%s", path);
  // A full block is immutable; the attribute goes first or the file stays.
  // Only a regular file reached without a link is touched: a link planted
  // here is removed itself, never what it points to.
  if (const OpenedFile opened = open_regular_file(path, O_RDONLY); opened.kind == FileKind::regular) {
    const int fd = opened.fd.get();
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        IMA_LOG("Cannot unset the flags to to make the block immutable");
      }
    }
  }
  (void)std::remove(path);
}

}  // namespace imacache
