// The two special kernel blocks that the agent reads directly: the unsealed
// block -1 and the boot aggregate block 0. Both are read by one procedure
// (path, existence, open, read, unpack) and handed to the caller in an
// IMACacheChunk the same way.
#pragma once

#include <cstdint>

#include "kernel/kernel_block.h"
#include "tolva/chunk_codec.h"

namespace imacache {

inline constexpr int32_t kUnsignedBlock = -1;
inline constexpr int32_t kBootAggregateBlock = 0;

// What a successful load holds; everything is released with it.
struct LoadedBlock {
  UniqueFile file;
  BlockBytes bytes;
  UniqueSignedBlock message;
  const TolvaIma__ImaBlock *block = nullptr;  // inside `message`, with at least one record
};

// Loads block -1 or 0. kReadOk with `out` filled; kOpenFailed when the file
// exists (or, for block -1, may exist) but will not open; kReadFailed
// otherwise (block 0 missing, no memory, overflow, not a block with
// records). `after` is the event the block -1 trace names when it is missing.
uint32_t load_special_block(int32_t number, uint64_t after, LoadedBlock &out);

// Copies the loaded bytes into a new block buffer and fills `chunk` with it
// (start_event, caller_value 0, dup_name_count 0, block_data, present bits
// 0..2 = 1, 0, 1). kReadFailed with `chunk` untouched when memory ran out.
uint32_t hand_block_to_caller(const BlockBytes &bytes, uint64_t start_event, IMACacheChunk &chunk);

}  // namespace imacache
