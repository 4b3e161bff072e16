// The cursor over the cache (block, offset of the next chunk record, read-only
// descriptor) and the chunk iterator used by validation and recovery. The
// exported event lookup is in imacache/reader.h.
//
// None of these may be called with the meta lock held.
#pragma once

#include <cstdint>

#include "tolva/chunk_codec.h"

namespace imacache {

// 1 when `block` is in the meta block's deleted list, else 0.
int is_block_deleted(uint8_t block);

// Moves the cursor to the next chunk record, crossing into the next live
// block when the current one is exhausted: 1 on a record, 0 none, -1 failure.
int at_ima_cache_find_next_block(uint8_t *block, uint32_t *offset, int32_t *fd);

// Decodes the record at `offset` of `fd` into `record` (no signature check):
// 1 decoded, 0 no record there, -1 failure.
int read_chunk(uint32_t offset, int32_t fd, IMACacheChunk *record);

// The chunk iterator: the first chunk of the cache, then each next one.
int at_ima_chunk_read_start(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd);
int at_ima_chunk_read_next(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd);

}  // namespace imacache
