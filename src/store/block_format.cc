// The block digest and the block file's name and empty header.
#include "store/block_format.h"

#include <cstdio>
#include <span>

#include "store/block_digest.h"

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

int calculate_cache_block_hash(const char *path, uint32_t used_size, uint8_t digest[kBlockHashSize]) {
  return calculate_block_hash_with(path, used_size, block_digest_buffer(), digest);
}

}  // namespace imacache
