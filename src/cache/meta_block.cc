/*
 * Bounds-checked accessors over the shared meta block. Each one checks an index, a count or a
 * string taken from the shared bytes before it touches a table, and returns null, nothing or a
 * shortened view instead of reaching outside. Also defines g_meta, which starts out null.
 */
#include "cache/meta_block.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cache/cache_path.h"

namespace imacache {

ima_cache_meta *g_meta = nullptr;

ima_cache_block_entry *block_entry(ima_cache_meta &meta, uint32_t block) {
  return is_cache_block(block) ? &meta.blocks[block] : nullptr;
}

const ima_cache_block_entry *block_entry(const ima_cache_meta &meta, uint32_t block) {
  return is_cache_block(block) ? &meta.blocks[block] : nullptr;
}

std::optional<std::span<uint8_t, kHashSize>> kernel_block_hash(ima_cache_meta &meta, uint32_t n) {
  if (!is_kernel_block(n)) return std::nullopt;
  // Kernel blocks are numbered from 1, so the hash of block n is row n - 1: block 1 is row 0 and
  // block 20000 is row 19999.
  return std::span<uint8_t, kHashSize>(meta.kernel_block_hash[n - 1]);
}

std::optional<std::span<const uint8_t, kHashSize>> kernel_block_hash(const ima_cache_meta &meta, uint32_t n) {
  if (!is_kernel_block(n)) return std::nullopt;
  return std::span<const uint8_t, kHashSize>(meta.kernel_block_hash[n - 1]);
}

std::span<const uint8_t> deleted_blocks(const ima_cache_meta &meta) {
  const std::span<const uint8_t> table(meta.deleted_blocks);
  // deleted_block_count is read from shared memory, so it is clamped: a count larger than the
  // table yields the whole table.
  return table.first(std::min<size_t>(meta.deleted_block_count, table.size()));
}

std::string_view cache_dir(const ima_cache_meta &meta) {
  return {meta.cache_dir, strnlen(meta.cache_dir, sizeof meta.cache_dir)};
}

std::optional<std::string_view> usable_cache_dir(const ima_cache_meta &meta) {
  const std::string_view dir = cache_dir(meta);
  if (dir.size() >= sizeof meta.cache_dir) return std::nullopt;  // no NUL
  for (const std::string_view disk : {kHardDisk, kMiscDisk}) {
    const std::string parent = std::string(disk) + kCacheSubdir;
    if (!dir.starts_with(parent)) continue;
    const std::string_view name = dir.substr(parent.size());
    // Exactly one path component below "<disk>ima/" is accepted. For example,
    // "/harddisk:/ima/ima_cache_x-1" passes, while "/harddisk:/ima/", "/harddisk:/ima/.." and
    // "/harddisk:/ima/a/b" are refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
    return dir;
  }
  return std::nullopt;
}

std::optional<uint8_t> current_block(const ima_cache_meta &meta) {
  if (!is_cache_block(meta.cur_write_block)) return std::nullopt;
  return meta.cur_write_block;
}

void initialise_meta_block(ima_cache_meta &meta, int sem_id) {
  std::memset(&meta, 0, sizeof meta);
  meta.sem_id = static_cast<uint32_t>(sem_id);
}

}  // namespace imacache
