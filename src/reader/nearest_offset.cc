// Where the cache block holding an event begins.
#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "imacache/reader.h"

extern "C" int at_ima_cache_get_nearest_ima_file_offset(uint64_t event, uint64_t *result, void *unused) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    using namespace imacache;
    if (result == nullptr || unused == nullptr || g_meta == nullptr) return -1;
    const MetaReadGuard hold;
    const uint64_t last_event = g_meta->last_recorded_event;
    if (last_event <= event) {
      *result = last_event;
      return 1;
    }
    // The start of the last block that starts at or before the event; the
    // deleted list plays no part.
    for (uint32_t i = 0; i <= g_meta->cur_write_block && is_cache_block(i); ++i) {
      const uint64_t start = g_meta->blocks[i].start_event;
      if (start > event) break;
      *result = start;
    }
    return 1;
  });
}
