/*
 * Computes SHA-256 over a block file's bytes from kDigestStart up to used_size, reading them in
 * pieces through a caller-supplied buffer. `head` is hashed in place of the file's first bytes. A
 * read that comes up short still yields a digest, marked incomplete. The wrappers open the file
 * and turn the result into 1 or -1.
 */
#include "store/block_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "diag/log.h"
#include "store/file_io.h"
#include "store/regular_file.h"
#include "store/unique_fd.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

// Large pieces keep the system-call and copy cost of a 65 MB block small
// beside SHA-256 itself, while the buffer stays well inside the L2/L3 caches.
constexpr size_t kDigestReadSize = size_t{1} << 20;

}  // namespace

std::span<uint8_t> block_digest_buffer() {
  // Built once and thread-safe as a function-local static. It is left uninitialised because each
  // byte is read into before it is hashed, and it is never freed.
  static const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(kDigestReadSize);
  return {buffer.get(), kDigestReadSize};
}

std::span<uint8_t> block_digest_half(int which) {
  const std::span<uint8_t> whole = block_digest_buffer();
  const size_t half = whole.size() / 2;
  // Any `which` other than 0 takes the second half. Each half of the 1 MiB buffer is 524288 bytes.
  return which == 0 ? whole.first(half) : whole.subspan(half);
}

FileDigest digest_block_file(const char *path, uint32_t used_size, std::span<uint8_t> buffer,
                             std::span<const uint8_t> head) {
  const UniqueFd file = open_regular_file(path, O_RDONLY).fd;
  if (!file.valid()) return FileDigest{};
  return digest_block_fd(file.get(), used_size, buffer, head);
}

FileDigest digest_block_fd(int fd, uint32_t used_size, std::span<uint8_t> buffer, std::span<const uint8_t> head) {
  FileDigest result;
  result.status = FileDigestStatus::not_positioned;
  // The head bytes replace the file's first head.size() bytes, so reading starts behind them.
  uint32_t position = kDigestStart + static_cast<uint32_t>(head.size());
  if (lseek(fd, position, SEEK_SET) != static_cast<off_t>(position)) return result;

  zq_SHA256_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  zq_SHA256_Init(&ctx);
  zq_SHA256_Update(&ctx, head.data(), head.size());
  result.complete = true;
  while (position < used_size) {
    // Example: with 2.5 MiB left and a 1 MiB buffer, the reads are 1 MiB, 1 MiB, then 0.5 MiB.
    // When used_size is at or below the start, only `head` is hashed and `complete` stays true.
    const size_t want = std::min<size_t>(used_size - position, buffer.size());
    const size_t got = static_cast<size_t>(read_full(fd, buffer.first(want)));
    position += static_cast<uint32_t>(got);
    zq_SHA256_Update(&ctx, buffer.data(), got);
    if (got < want) {  // a short file (or a read error) is digested as far as it goes
      result.complete = false;
      break;
    }
  }
  zq_SHA256_Final(result.digest.data(), &ctx);
  result.status = FileDigestStatus::done;
  return result;
}

int calculate_block_hash_with(const char *path, uint32_t used_size, std::span<uint8_t> buffer,
                              uint8_t digest[kBlockHashSize]) {
  return calculate_block_hash_by(
      path, [&](int fd) { return digest_block_fd(fd, used_size, buffer); }, digest);
}

int calculate_block_hash_by(const char *path, const std::function<FileDigest(int fd)> &digest_fd,
                            uint8_t digest[kBlockHashSize]) {
  const UniqueFd file = open_regular_file(path, O_RDONLY).fd;
  const FileDigest result = file.valid() ? digest_fd(file.get()) : FileDigest{};
  // A failed open leaves the default status not_opened, the only case that is logged.
  // not_positioned gives -1 silently.
  if (result.status == FileDigestStatus::not_opened) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "calculate_cache_block_hash", "Failed to open %s for hash calc", path);
    return -1;
  }
  if (result.status != FileDigestStatus::done) return -1;
  // An incomplete digest still returns 1: `complete` is not checked here.
  std::memcpy(digest, result.digest.data(), kBlockHashSize);
  return 1;
}

}  // namespace imacache
