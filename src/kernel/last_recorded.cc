// at_ima_cache_get_last_recorded_block: where the drain resumes.
#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "imacache/kernel.h"

extern "C" uint32_t at_ima_cache_get_last_recorded_block(uint64_t *last_block, uint64_t *last_event) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    if (last_block == nullptr || last_event == nullptr || imacache::g_meta == nullptr) return 0xFFFFFFFFu;
    uint32_t block = 0;
    uint64_t event = 0;
    {
      // Read together, so the two belong to the same state.
      imacache::MetaReadGuard guard;
      block = imacache::g_meta->last_recorded_block;
      event = imacache::g_meta->last_recorded_event;
    }
    *last_block = block;
    *last_event = event;
    return 1;
  });
}
