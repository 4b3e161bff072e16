/* The kernel side: reading the kernel's special blocks, verifying kernel
 * block signatures with the security chip, and the drain job that moves
 * new kernel blocks into the cache. */
#ifndef IMACACHE_KERNEL_H
#define IMACACHE_KERNEL_H

#include <stdint.h>

#include "imacache/export.h"
#include "tolva/chunk_codec.h"
#include "tolva/qom.h"

IMACACHE_BEGIN_DECLS

/* --- Kernel blocks ----------------------------------------------------------- */

/* SHA-256 of kernel block 0's file as last read by
 * get_ima_bootaggregate_block; zero until then. */
IMACACHE_EXPORT extern uint8_t boot_aggregate_block_hash[32];

/* Reads the unsealed kernel block (-1) into `chunk` unless its first event
 * lies below `bound`. 0 success, 3 file not openable, 0xFFFFFFFF failure.
 * On success chunk->block_data.data is a 614400-byte allocation the caller
 * frees. */
IMACACHE_EXPORT uint32_t ima_read_unsigned_block(IMACacheChunk *chunk, uint64_t bound);
/* Reads kernel block 0 into `chunk`, sets boot_aggregate_block_hash and,
 * when signing is on, verifies its signature with `login`. Results as
 * ima_read_unsigned_block. */
IMACACHE_EXPORT uint32_t get_ima_bootaggregate_block(IMACacheChunk *chunk, qom_login *login);

/* --- Signatures ----------------------------------------------------------- */

/* Nonzero when the kernel signs its blocks; refreshed by
 * check_signing_enable. */
IMACACHE_EXPORT extern int32_t signing_enabled;
IMACACHE_EXPORT void check_signing_enable(void);
/* Logs in to the security chip: 0 done, 8 failure. */
IMACACHE_EXPORT uint32_t attestation_agent_qomc_app_login_internal(qom_login *login);
IMACACHE_EXPORT void attestation_agent_qomc_app_logout(qom_login *login);
/* Verifies the kernel signature of the signed block in chunk->block_data:
 * 1 verified, 0xFFFFFFFF not verified, 0 out of memory, 0x100 or 0x501 when
 * the chip kept asking for a new login. May renew `login`. */
IMACACHE_EXPORT uint32_t verify_block_signature(IMACacheChunk *chunk, qom_login *login);

/* --- Drain job -------------------------------------------------------------- */

/* One drain run; `mode` 0 for the agent, nonzero for the cron job. 0 done
 * (or the lock was busy), 2 last block unknown, 3 a block file would not
 * open, 0xFFFFFFFF other failures. */
IMACACHE_EXPORT uint32_t ima_cache_read_job(uint32_t mode);
/* The last cached chunk (kernel block) and event: 1, or 0xFFFFFFFF. */
IMACACHE_EXPORT uint32_t at_ima_cache_get_last_recorded_block(uint64_t *last_block, uint64_t *last_event);
/* Counts one finished cron run and publishes the cron statistics: 1 when
 * published, else 0xFFFFFFFF. */
IMACACHE_EXPORT uint32_t at_ima_cache_update_cron_stats(uint32_t start_time, uint32_t events_read, int32_t succeeded,
                                                        const char *time_text);
/* The drain period in minutes from the crontab; 0 when unknown. */
IMACACHE_EXPORT uint32_t get_periodicity_from_cron_file(void);

IMACACHE_END_DECLS

#endif
