// The block digest and the block file's name and empty header.
#include "store/block_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "store/unique_fd.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr size_t kDigestReadSize = 4096;

// The process's one read buffer for digests. The library runs on its
// caller's thread and never computes two digests at once.
std::array<uint8_t, kDigestReadSize> g_digest_buffer;

}  // namespace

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

int calculate_cache_block_hash(const char *path, uint32_t used_size, uint8_t digest[kBlockHashSize]) {
  UniqueFile file(std::fopen(path, "rbe"));
  if (!file) {
    IMA_LOG("Failed to open %s for hash calc", path);
    return -1;
  }
  if (std::fseek(file.get(), kDigestStart, SEEK_SET) != 0) return -1;

  zq_SHA256_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  zq_SHA256_Init(&ctx);
  uint32_t position = kDigestStart;
  while (position < used_size) {
    const size_t want = std::min<size_t>(used_size - position, g_digest_buffer.size());
    const size_t got = std::fread(g_digest_buffer.data(), 1, want, file.get());
    position += static_cast<uint32_t>(got);
    zq_SHA256_Update(&ctx, g_digest_buffer.data(), got);
    if (got < want) break;  // a short file is digested as far as it goes
  }
  zq_SHA256_Final(digest, &ctx);
  return 1;
}

}  // namespace imacache
