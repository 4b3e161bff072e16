/*
 * Walks the snapshot's chunks from the block that holds `from`, checks that each chunk starts
 * where the previous one ended, and feeds gaps, chunks and events to the handlers.
 */
#include "cached_events.h"

#include <algorithm>

#include "cache/meta_block.h"
#include "chunk_events.h"

namespace imacli {

std::string walk_events(const ima_cache_meta &meta, uint64_t from, const EventHandlers &handlers) {
  const uint64_t last_event = meta.last_recorded_event;
  // Gives the first event of the chunk that holds `from`; if a chunk held 100 events, from 250
  // would give 201.
  uint64_t expected = (from - 1) / IMA_CACHE_EVENTS_PER_CHUNK * IMA_CACHE_EVENTS_PER_CHUNK + 1;
  std::string error;
  const auto first_block = static_cast<uint8_t>(std::min<uint64_t>(imacache::block_of_event(from), IMA_CACHE_BLOCK_COUNT - 1));
  imacache::walk_chunks(meta, first_block, [&](const imacache::ChunkVisit &visit) {
    if (visit.record == nullptr) {
      error = "ima-cache-" + std::to_string(visit.block) +
              (visit.offset != 0 ? ", record at offset " + std::to_string(visit.offset) : std::string()) + ": " +
              visit.damage;
      return imacache::WalkStep::stop;
    }
    const int64_t start = visit.record->start_event;
    const uint64_t end = start > 0 ? static_cast<uint64_t>(start) + IMA_CACHE_EVENTS_PER_CHUNK - 1 : 0;
    // A chunk that starts below 1 or below the expected event is skipped if it ends before `from`;
    // any other such chunk is out of order.
    if (start < 1 || static_cast<uint64_t>(start) < expected) {
      if (end < from) return imacache::WalkStep::go_on;  // before the first event asked for
      error = "ima-cache-" + std::to_string(visit.block) + ": the chunk at event " + std::to_string(start) +
              " is out of order";
      return imacache::WalkStep::stop;
    }
    // A chunk that starts past the expected event leaves a gap, which is reported from no lower
    // than `from`.
    if (static_cast<uint64_t>(start) > expected) handlers.gap(std::max(expected, from), static_cast<uint64_t>(start) - 1);
    expected = end + 1;
    handlers.chunk(visit);
    const bool unpacked = for_each_event(*visit.record, [&](uint64_t event, const TolvaIma__ImaRecord &record) {
      // Events before `from` are skipped, and once a handler returns an error no further event
      // reaches it.
      if (event < from || !error.empty()) return;
      error = handlers.event(event, record);
    });
    if (!unpacked) error = "the chunk at event " + std::to_string(start) + " does not hold a kernel block";
    return error.empty() ? imacache::WalkStep::go_on : imacache::WalkStep::stop;
  });
  // Events after the last chunk read, up to the snapshot's last recorded event, form a final gap.
  if (error.empty() && expected <= last_event) handlers.gap(std::max(expected, from), last_event);
  return error;
}

}  // namespace imacli
