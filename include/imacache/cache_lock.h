/* The cache write lock as the drain job takes it.
 *
 * Only one process at a time drains kernel blocks into the cache: the
 * drain run brackets itself with these two calls. The lock is only ever
 * tried, never waited for; a process that dies holding it releases it.
 * Both calls need the library initialised (at_ima_cache_lib_init). */
#ifndef IMACACHE_CACHE_LOCK_H
#define IMACACHE_CACHE_LOCK_H

#include "imacache/export.h"

IMACACHE_BEGIN_DECLS

/* Tries the cache write lock for a drain run; `cron` is nonzero when the
 * cron job calls, 0 when the agent does. 1 when acquired, 0 when another
 * process holds it. Must not be called inside a meta lock section. */
IMACACHE_EXPORT int check_and_update_cache_write_status(int cron);

/* Releases the cache write lock that this process acquired with
 * check_and_update_cache_write_status. */
IMACACHE_EXPORT void clear_cache_write_status(void);

IMACACHE_END_DECLS

#endif
