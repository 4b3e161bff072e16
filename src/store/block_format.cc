// The block digest and the block file's name and empty header.
#include "store/block_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "diag/log.h"
#include "store/block_digest.h"
#include "store/file_io.h"
#include "store/unique_fd.h"
#include "tolva/zq.h"

namespace imacache {

block_header empty_block_header(int64_t now) {
  block_header header{};
  header.version = CACHE_BLOCK_VERSION;
  header.used_size = BLOCK_HEADER_SIZE;
  header.start_time = now;
  return header;
}

void format_block_path(std::span<char, kPathSize> out, const char *cache_dir, int block) {
  // A longer path is cut; snprintf always terminates.
  (void)std::snprintf(out.data(), out.size(), "%s/%s%d", cache_dir, kBlockPrefix, block);
}

namespace {

// Feeds the file's bytes [position, used_size) into `ctx`, as far as the
// file goes; a file that cannot be opened is logged as `caller`'s.
int digest_file_from(const char *caller, const char *path, uint32_t position, uint32_t used_size,
                     zq_SHA256_CTX &ctx) {
  const UniqueFd file = open_fd(path, O_RDONLY);
  if (!file.valid()) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, caller, "Failed to open %s for hash calc", path);
    return -1;
  }
  if (lseek(file.get(), position, SEEK_SET) != static_cast<off_t>(position)) return -1;
  const std::span<uint8_t> buffer = block_digest_half(0);  // never the half a worker may hold
  while (position < used_size) {
    const size_t want = std::min<size_t>(used_size - position, buffer.size());
    const size_t got = static_cast<size_t>(read_full(file.get(), buffer.first(want)));
    position += static_cast<uint32_t>(got);
    zq_SHA256_Update(&ctx, buffer.data(), got);
    if (got < want) break;  // a short file (or a read error) is digested as far as it goes
  }
  return 1;
}

}  // namespace

int calculate_cache_block_hash(const char *path, uint32_t used_size, uint8_t digest[kBlockHashSize]) {
  return calculate_block_hash_with(path, used_size, block_digest_buffer(), digest);
}

int calculate_block_hash_under(const char *path, const block_header &header, uint8_t digest[kBlockHashSize]) {
  zq_SHA256_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  zq_SHA256_Init(&ctx);
  const auto bytes = std::span(reinterpret_cast<const uint8_t *>(&header), BLOCK_HEADER_SIZE);
  const uint32_t header_end = std::clamp(header.used_size, kDigestStart, BLOCK_HEADER_SIZE);
  const std::span<const uint8_t> covered = bytes.subspan(kDigestStart, header_end - kDigestStart);
  zq_SHA256_Update(&ctx, covered.data(), covered.size());
  if (header.used_size > BLOCK_HEADER_SIZE &&
      digest_file_from(__func__, path, BLOCK_HEADER_SIZE, header.used_size, ctx) != 1) {
    return -1;
  }
  zq_SHA256_Final(digest, &ctx);
  return 1;
}

}  // namespace imacache
