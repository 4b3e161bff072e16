// Block paths from the meta block's cache_dir.
//
// An empty cache_dir (start-up could not make the boot's directory) yields
// no path at all: "/ima-cache-<n>" would put block files at the root of the
// file system. Every operation that needs a block path fails then and
// changes nothing.
#pragma once

#include <span>

#include "imacache/meta.h"
#include "store/block_format.h"

namespace imacache {

// Forms the path of `block` into `out`; false (logged, `out` untouched)
// when the number lies outside 0..199 or cache_dir is empty. The caller
// holds the meta lock.
bool block_path_locked(const ima_cache_meta &meta, int block, std::span<char, kPathSize> out);

// The same under a hold of the meta read lock of its own; false also when
// the meta block is not mapped. The caller holds no meta lock.
bool block_path(int block, std::span<char, kPathSize> out);

}  // namespace imacache
