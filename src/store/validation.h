// Checks of the cache against itself (exported ones in imacache/cache.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "store/block_format.h"
#include "store/pending_append.h"

namespace imacache {

// 1 when `header` (as read from `path`) has the right version and its
// digest matches the file, else -1 (raised as a corrupt block). No lock.
int validate_block(uint8_t block, const char *path, const block_header *header);

// The line a block's check begins with ("Entered for BLOCKK>> <path>").
void note_block_check(const char *path);

// validate_block with the digest of the file from `digest_step` (1 and the
// digest, or not 1 when it cannot be determined): the same checks, lines
// and messages in the same order.
int validate_block_using(uint8_t block, const char *path, const block_header *header,
                         const std::function<int(uint8_t *)> &digest_step);

// validate_block_using in its two halves, for a check whose digest is
// computed in between: the argument and version checks (1 to go on), then
// the digest and its comparison.
int validate_block_start(uint8_t block, const char *path, const block_header *header);
int validate_block_finish(uint8_t block, const char *path, const block_header *header,
                          const std::function<int(uint8_t *)> &digest_step);

// validate_block for the append that is about to add `append` to the
// block: when the block is valid and its state after the append can be
// known now, `pending` also holds the digest it will have, computed over
// the same reading of the used part.
int validate_block_for_append(uint8_t block, const char *path, const block_header *header,
                              const PendingAppend &append, std::optional<PendingDigest> &pending);

class BlockReadings;

// validate_all_blocks for start-up validation, whose caller holds the cache
// write lock: each block read once, its reading kept in `readings` when its
// check passed. The same checks, lines, messages and meta block changes.
int validate_all_blocks_reading(BlockReadings &readings);

// Removes a block file or an emptied directory, clearing the immutable
// attribute first. No lock.
void remove_block(const char *path);

// Follows the kernel blocks' hash chain through every cached chunk; corrupt
// ranges are raised and published. 0 when the walk ran to its end, -1 when
// the meta block is not mapped or memory ran out. Takes the meta lock only
// around each comparison.
int validate_all_chunks();

}  // namespace imacache
