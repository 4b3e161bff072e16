// The chunk records of the cache read straight from the block files, for
// inspection: the blocks of a meta snapshot that readers would visit (not
// deleted) from a first block up to the write block, in order, each record
// decoded. Nothing is repaired, dropped or logged: damage is handed to the
// visitor and the walk goes on, with the next record where the damaged
// one's length can still be trusted, else with the next block.
//
// Records whose chunk starts after the snapshot's last recorded event were
// appended after the snapshot and are not visited. No lock is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imacache/meta.h"
#include "tolva/chunk_codec.h"

namespace imacache {

struct ChunkVisit {
  uint8_t block = 0;
  uint32_t offset = 0;                  // of the record; 0 when the whole block is at fault
  const IMACacheChunk *record = nullptr;  // null when `damage` says why not
  std::string damage;
};

enum class WalkStep { go_on, stop };

using ChunkVisitor = std::function<WalkStep(const ChunkVisit &)>;

// Visits the chunks of blocks `first_block` .. cur_write_block of `meta`.
void walk_chunks(const ima_cache_meta &meta, uint8_t first_block, const ChunkVisitor &visit);

}  // namespace imacache
