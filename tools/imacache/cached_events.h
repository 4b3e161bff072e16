// The cached events in order, read straight from the block files of a meta
// snapshot (inspect/chunk_walk.h): nothing is drained, verified, repaired
// or changed. Deleted blocks are passed over as readers pass them over;
// each run of events not in the cache is reported as a gap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "imacache/meta.h"
#include "inspect/chunk_walk.h"
#include "tolva_ima.pb-c.h"

namespace imacli {

struct EventHandlers {
  // Before the events of each chunk.
  std::function<void(const imacache::ChunkVisit &chunk)> chunk = [](const imacache::ChunkVisit &) {};
  // Each event from `from` on; a text stops the walk with that error.
  std::function<std::string(uint64_t event, const TolvaIma__ImaRecord &record)> event;
  // Events first..last that the cache does not hold.
  std::function<void(uint64_t first, uint64_t last)> gap = [](uint64_t, uint64_t) {};
};

// Empty when every chunk from the one holding `from` up to the snapshot's
// last recorded event was read; else why the walk stopped.
std::string walk_events(const ima_cache_meta &meta, uint64_t from, const EventHandlers &handlers);

}  // namespace imacli
