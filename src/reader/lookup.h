// The cursor over the cache (block, offset of the next chunk record, read-only
// descriptor) and the chunk iterator used by validation and recovery. The
// exported event lookup is in imacache/reader.h.
//
// None of these may be called with the meta lock held.
#pragma once

#include <cstdint>
#include <optional>

#include "store/deferred_check.h"
#include "tolva/chunk_codec.h"

namespace imacache {

// 1 when `block` is in the meta block's deleted list, else 0.
int is_block_deleted(uint8_t block);

// Moves the cursor to the next chunk record, crossing into the next live
// block when the current one is exhausted: 1 on a record, 0 none, -1 failure.
int at_ima_cache_find_next_block(uint8_t *block, uint32_t *offset, int32_t *fd);

// at_ima_cache_find_next_block, with the digest check of a block it enters
// left to `check` (see DeferredCheck).
int find_next_block_deferring(uint8_t *block, uint32_t *offset, int32_t *fd, DeferredCheck &check);

// The length from which read_chunk refuses a record (the process's limit
// on its data segment); nothing when there is no such limit.
std::optional<uint64_t> record_size_limit();

// Decodes the record at `offset` of `fd` into `record` (no signature check):
// 1 decoded, 0 no record there, -1 failure.
int read_chunk(uint32_t offset, int32_t fd, IMACacheChunk *record);

// read_chunk when it would log nothing: its result (1, or -1 for a body
// that is not there or does not decode); nothing, and no allocation kept,
// when read_chunk would log (no length, no more data, a record that breaks
// used_size, over the limit).
std::optional<int> read_chunk_quietly(uint32_t offset, int32_t fd, IMACacheChunk *record);

// at_ima_chunk_read_next when it stays in the cursor's block and logs
// nothing: its result; otherwise nothing, and the cursor and its
// descriptor's position as they were.
std::optional<int> step_quietly(IMACacheChunk *record, uint32_t *offset, int32_t *fd);

// The chunk iterator: the first chunk of the cache, then each next one.
int at_ima_chunk_read_start(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd);
int at_ima_chunk_read_next(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd);

}  // namespace imacache
