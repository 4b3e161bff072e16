// cache_size counts what the block files take on disk, and the files are
// its authority: it is recounted from them whenever the holder of the cache
// write lock changes them (a block made, closed or removed, a rebuild, the
// start of a drain run), so a process killed between a file change and its
// count never leaves it counting a reservation that did not happen, or
// missing one that did.
#pragma once

#include <cstdint>
#include <string_view>

namespace imacache {

// The bytes of the regular files ima-cache-0 .. ima-cache-199 in `dir`
// (links and other kinds are not block files and count nothing). No lock.
uint64_t block_files_size(std::string_view dir);

// Recounts cache_size from the files of the cache directory, stores it and
// returns it. The caller holds the cache write lock and no meta lock; 0
// without a usable cache directory (cache_size then stays as it was).
uint64_t recount_cache_size();

}  // namespace imacache
