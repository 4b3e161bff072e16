/* The cache's life cycle and its writers: start-up, recovery of the meta
 * block after a restart, appending kernel blocks, and validation.
 *
 * Threads and signals: every call runs on the caller's thread. A call that
 * digests two block files at once may start one helper thread of its own;
 * it runs with every signal blocked (no signal meant for the agent lands
 * on it) and is joined before that call returns, so no thread of the
 * library outlives a call. The library installs no signal handler, and
 * every descriptor it opens is close-on-exec. No C++ exception leaves a
 * call: a failure inside is that call's failure result. */
#ifndef IMACACHE_CACHE_H
#define IMACACHE_CACHE_H

#include <stdint.h>

#include "imacache/export.h"
#include "imacache/meta.h"

IMACACHE_BEGIN_DECLS

/* --- Start-up ----------------------------------------------------------- */

/* Maps (creating on first use) the shared meta block and its lock set and
 * prepares the cache directory; runs once per process. 1 on success (also
 * when already done), -1 on failure. Call after attest_dbg_init(). */
IMACACHE_EXPORT int at_ima_cache_lib_init(void);
/* One start-up attempt without the once-only guard: 1 or -1. */
IMACACHE_EXPORT int at_ima_cache_init(void);

/* --- Recovery (the first process after the meta block disappeared) ------ */

/* Sets the write position from the oldest kernel block still present.
 * Always 1. */
IMACACHE_EXPORT int check_kernel_and_update_shm(ima_cache_meta **meta);
/* Rebuilds the block table, kernel hashes and statistics from the cache
 * block files and the published statistics. Takes the cache write lock. */
IMACACHE_EXPORT void recreate_shm_from_cache(ima_cache_meta **meta);
/* Creation time of kernel block 0; 0 when it cannot be read, UINT64_MAX
 * when it does not exist. */
IMACACHE_EXPORT uint64_t get_boot_agg_creation_time(void);
/* 1 on a line card running as an lxc container, else 0. */
IMACACHE_EXPORT int check_lc_running_as_container(void);

/* --- Appending ------------------------------------------------------------ */

/* Appends one kernel block (`data`, `data_len` bytes as read from its file,
 * `num_events` records, which must be 1000) as chunk `chunk_seq`, whose
 * first event is `chunk_start` (-1 when unknown); `hash` is the 32-byte
 * chain hash the block carries. 1 appended, 0 already cached, -1 failure.
 * The caller holds the cache write lock and no meta lock. */
IMACACHE_EXPORT int at_ima_cache_add(const void *data, uint64_t data_len, uint64_t num_events, uint64_t chunk_seq,
                                     uint64_t caller_value, uint32_t dup_name_count, int32_t chunk_start,
                                     const uint8_t *hash);

/* --- Validation ------------------------------------------------------------ */

/* Checks every cache block against the meta block and repairs what it can:
 * 1 when every block's state was determined, -1 otherwise. Takes the meta
 * write lock for its whole walk; the caller holds no meta lock. It removes
 * files and resets counters, so it runs only under the cache write lock:
 * taken for the walk when this process does not hold it, and when another
 * process does, the walk is skipped (-1). */
IMACACHE_EXPORT int validate_all_blocks(void);
/* Compares the chain hash of kernel block 1 with the boot aggregate
 * block's digest; a mismatch is raised as a syslog message. */
IMACACHE_EXPORT void validate_boot_aggregate_block_hash(void);

IMACACHE_END_DECLS

#endif
