// Checks of the cache against itself (exported ones in imacache/cache.h).
#pragma once

#include <cstdint>

#include "store/block_format.h"

namespace imacache {

// 1 when `header` (as read from `path`) has the right version and its
// digest matches the file, else -1 (raised as a corrupt block). No lock.
int validate_block(uint8_t block, const char *path, const block_header *header);

// Removes a block file or an emptied directory, clearing the immutable
// attribute first. No lock.
void remove_block(const char *path);

// Follows the kernel blocks' hash chain through every cached chunk; corrupt
// ranges are raised and published. 0 when the walk ran to its end, -1 when
// the meta block is not mapped or memory ran out. Takes the meta lock only
// around each comparison.
int validate_all_chunks();

}  // namespace imacache
