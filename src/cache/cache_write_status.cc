// The drain job's bracket around a drain run.
#include "diag/c_boundary.h"
#include "imacache/cache_lock.h"

#include "cache/cache_lock.h"
#include "diag/log.h"

extern "C" {

int check_and_update_cache_write_status(int cron) {
  return imacache::c_call(__func__, 0, [&]() -> int {
    if (imacache::cache_write_trylock() != 1) return 0;
    if (cron != 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "check_and_update_cache_write_status",
                 "cron acquired lock for writing into the cache");
    } else {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "check_and_update_cache_write_status",
                 "agent acquired lock for writing into the cache");
    }
    return 1;
  });
}

void clear_cache_write_status(void) {
  imacache::c_call(__func__, [&] {
    imacache::cache_write_unlock();
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "clear_cache_write_status", "cache write lock status cleared");
  });
}

}  // extern "C"
