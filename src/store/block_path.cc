#include "store/block_path.h"

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"

namespace imacache {

bool block_path_locked(const ima_cache_meta &meta, int block, std::span<char, kPathSize> out) {
  if (block < 0 || !is_cache_block(static_cast<uint32_t>(block))) {
    IMA_LOG("no cache block %d", block);
    return false;
  }
  const std::string_view dir = cache_dir(meta);
  if (dir.empty()) {
    IMA_LOG("cache directory not set, no path for block %d", block);
    return false;
  }
  if (dir.size() >= sizeof meta.cache_dir) {
    IMA_LOG("cache directory not terminated, no path for block %d", block);
    return false;
  }
  format_block_path(out, meta.cache_dir, block);
  return true;
}

bool block_path(int block, std::span<char, kPathSize> out) {
  if (g_meta == nullptr) return false;
  MetaReadGuard hold;
  return block_path_locked(*g_meta, block, out);
}

}  // namespace imacache
