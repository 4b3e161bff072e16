/*
 * Sums the sizes of the regular block files of a cache directory; recount_cache_size copies the
 * directory under the read lock, stats the files with no meta lock held and stores the sum under
 * the write lock.
 */
#include "store/cache_size.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "store/block_format.h"

namespace imacache {

uint64_t block_files_size(std::string_view dir) {
  const std::string directory(dir);
  uint64_t total = 0;
  for (uint32_t block = 0; block < MAX_CACHE_BLOCKS; ++block) {
    std::array<char, kPathSize> path{};
    if (!format_block_path(path, directory.c_str(), static_cast<int>(block))) continue;
    struct stat st {};
    // lstat does not follow links, so a link named like a block adds nothing.
    if (lstat(path.data(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

uint64_t recount_cache_size() {
  if (g_meta == nullptr) return 0;
  std::string dir;
  {
    const MetaReadGuard hold;
    const auto usable = usable_cache_dir(*g_meta);
    if (!usable) return 0;
    dir = *usable;
  }
  const uint64_t size = block_files_size(dir);
  const MetaWriteGuard hold;
  g_meta->cache_size = size;
  return size;
}

}  // namespace imacache
