/*
 * Turns a block number into its file path under the meta block's cache_dir, refusing numbers
 * outside the cache, an empty or unusable directory, and paths that would not fit. block_path
 * wraps block_path_locked in a meta read lock of its own.
 */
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
  if (cache_dir(meta).empty()) {
    IMA_LOG("cache directory not set, no path for block %d", block);
    return false;
  }
  const std::optional<std::string_view> dir = usable_cache_dir(meta);
  if (!dir) {
    IMA_LOG("cache directory not a cache directory of the disks, no path for block %d", block);
    return false;
  }
  if (!format_block_path(out, meta.cache_dir, block)) {
    IMA_LOG("path of block %d does not fit, refused", block);
    return false;
  }
  return true;
}

bool block_path(int block, std::span<char, kPathSize> out) {
  if (g_meta == nullptr) return false;
  // The lock stays held through the formatting, so cache_dir cannot change while it is copied into
  // `out`.
  MetaReadGuard hold;
  return block_path_locked(*g_meta, block, out);
}

}  // namespace imacache
