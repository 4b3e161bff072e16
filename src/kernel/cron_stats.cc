// at_ima_cache_update_cron_stats: the cron drain's running statistics in
// the meta block, counted once per cron run and published.
#include <ctime>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "imacache/kernel.h"
#include "imacache/oper.h"

extern "C" uint32_t at_ima_cache_update_cron_stats(uint32_t start_time, uint32_t events_read, int32_t succeeded,
                                                   const char *time_text) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    ima_cache_meta *meta = imacache::g_meta;
    if (meta == nullptr) return 0xFFFFFFFFu;

    uint32_t c_blocks = 0;
    uint64_t avg_time = 0;
    uint32_t success = 0, fail = 0, without_update = 0;
    {
      imacache::MetaWriteGuard guard;
      meta->cron_runs = meta->cron_runs + 1;
      if (events_read == 0) meta->cron_without_update = meta->cron_without_update + 1;
      meta->cron_total_events = meta->cron_total_events + events_read;  // wraps at 32 bits
      // Averages are over the runs that read events; until the first of those
      // no run time is added at all.
      if (meta->cron_runs > meta->cron_without_update) {
        const uint64_t runs_with_events = meta->cron_runs - meta->cron_without_update;
        const uint64_t average_events = meta->cron_total_events / runs_with_events;
        const uint32_t duration = static_cast<uint32_t>(std::time(nullptr)) - start_time;
        meta->cron_total_time = meta->cron_total_time + duration;  // 32-bit, wrapping
        meta->cron_avg_time = meta->cron_total_time / runs_with_events;
        c_blocks = static_cast<uint32_t>(average_events / 1000);
      }
      if (succeeded != 0) {
        meta->cron_success = meta->cron_success + 1;
      } else {
        meta->cron_fail = meta->cron_fail + 1;
      }
      avg_time = meta->cron_avg_time;
      success = meta->cron_success;
      fail = meta->cron_fail;
      without_update = meta->cron_without_update;
    }
    const uint32_t interval = get_periodicity_from_cron_file();
    const uint32_t status = update_cron_oper_data(static_cast<uint32_t>(avg_time), c_blocks, success, fail, time_text,
                                                  interval, without_update);
    return status == 0 ? 1 : 0xFFFFFFFFu;
  });
}
