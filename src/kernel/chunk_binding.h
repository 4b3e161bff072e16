// A chunk's place in the cache is tied to what the kernel signed: the inner
// block of its kernel block must carry the number the chunk's own
// start_event gives it. Otherwise a sound, signed block moved to another
// place would pass for the events of that place.
#pragma once

#include <cstdint>
#include <optional>

#include "tolva/chunk_codec.h"
#include "tolva_ima.pb-c.h"

namespace imacache {

// The kernel block a chunk record stands for, from its start_event: 0 for
// the boot aggregate block (event 0), (start_event - 1) / 1000 + 1 after
// it. Nothing for a start_event below 0 or not the first event of a block
// (1000 (n - 1) + 1): such a chunk stands for no block.
std::optional<int64_t> kernel_block_of_chunk(int64_t start_event);

// True when `block`, the inner block unpacked from the chunk's block_data,
// carries the chunk's own number.
bool signed_for_chunk(const IMACacheChunk &chunk, const TolvaIma__ImaBlock &block);

// signed_for_chunk, tracing under `step` the chunk that holds another
// block: "chunk <n> holds kernel block <m>, hash not recorded".
bool chunk_holds_its_own_block(const IMACacheChunk &chunk, const TolvaIma__ImaBlock &block, const char *step);

// The same for an inner block known by its number (nothing: it has none).
bool chunk_holds_block_numbered(const IMACacheChunk &chunk, std::optional<int32_t> number, const char *step);

}  // namespace imacache
