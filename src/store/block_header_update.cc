// update_cache_block_hdr and its step update_block_hash: the header goes to
// the file first, then the digest computed from the file through a second,
// independent opening, so that it covers the new header and every record.
// write_block_header_whole instead writes header and digest in one write,
// for a block that readers check while it is rewritten.
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "diag/log.h"
#include "store/block_digest.h"
#include "store/block_file.h"
#include "store/block_path.h"
#include "store/digest_threads.h"
#include "store/file_io.h"

namespace imacache {
namespace {

// After a partial write at offset 0, the bytes that did reach the file are
// zeroed, which leaves the block invalid rather than half-updated.
void zero_partial_write(int fd, uint64_t written) {
  if (lseek(fd, 0, SEEK_SET) != 0) return;
  (void)write_zeros(fd, written);
}

void update_block_hash(int fd, block_header *header, int block, const PendingDigest *pending) {
  std::array<char, kPathSize> path{};
  if (!block_path(block, path)) {
    IMA_LOG("Failed to calc block hash %s", path.data());
    return;
  }
  (void)lseek(fd, 0, SEEK_SET);
  uint8_t digest[kBlockHashSize];
  if (pending != nullptr && digest_covers(*pending, *header)) {
    std::memcpy(digest, pending->digest.data(), kBlockHashSize);
  } else if (calculate_cache_block_hash(path.data(), header->used_size, digest) != 1) {
    IMA_LOG("Failed to calc block hash %s", path.data());
    return;
  }
  std::memcpy(header->block_hash, digest, kBlockHashSize);
  const uint64_t written = lseek(fd, 0, SEEK_SET) == 0 ? write_full(fd, digest) : 0;
  if (written < kBlockHashSize) {
    IMA_LOG("Unable to update block header to fd %d", fd);
    zero_partial_write(fd, written);
  }
}

}  // namespace

void update_cache_block_hdr(int fd, block_header *header, int block) {
  update_cache_block_hdr(fd, header, block, nullptr);
}

void update_cache_block_hdr(int fd, block_header *header, int block, const PendingDigest *pending) {
  if (fd < 0 || header == nullptr) return;
  const uint64_t written = lseek(fd, 0, SEEK_SET) == 0 ? write_full(fd, header_bytes(*header)) : 0;
  if (written < BLOCK_HEADER_SIZE) {
    IMA_LOG("Unable to update block header to fd %d", fd);
    zero_partial_write(fd, written);
    return;
  }
  update_block_hash(fd, header, block, pending);
}

bool write_block_header_whole(int fd, block_header *header, int block, const std::function<void()> &beside) {
  if (fd < 0 || header == nullptr) return false;
  std::array<char, kPathSize> path{};
  const bool named = block_path(block, path);
  FileDigest result;
  {
    std::optional<std::jthread> worker;
    if (named) worker = start_digest_thread([&] { result = digest_block_under(path.data(), *header); });
    if (beside) beside();
    if (worker) {
      worker.reset();  // joined: `result` is the caller's again
    } else if (named) {
      result = digest_block_under(path.data(), *header);
    }
  }
  uint8_t digest[kBlockHashSize];
  bool digested = false;
  if (!named || block_hash_of(path.data(), result, digest) != 1) {
    // Written all the same, with the old digest: the next check finds the
    // block invalid, rather than one record short of what was counted.
    IMA_LOG("Failed to calc block hash %s", path.data());
  } else {
    std::memcpy(header->block_hash, digest, kBlockHashSize);
    digested = true;
  }
  const uint64_t written = lseek(fd, 0, SEEK_SET) == 0 ? write_full(fd, header_bytes(*header)) : 0;
  if (written < BLOCK_HEADER_SIZE) {
    IMA_LOG("Unable to update block header to fd %d", fd);
    zero_partial_write(fd, written);
    return false;
  }
  block_header on_disk{};
  return digested && pread(fd, &on_disk, sizeof on_disk, 0) == static_cast<ssize_t>(sizeof on_disk) &&
         std::memcmp(&on_disk, header, sizeof on_disk) == 0;
}

}  // namespace imacache
