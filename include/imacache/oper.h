/* Operational statistics of the cache in the system database.
 *
 * Every item lives below "/oper/attestation/gl/ima-cache-data/nodes/<node>/",
 * <node> being the platform's node name:
 *
 *   timestamp, cache_size (u64), total_events, total_dup_events, total_blocks
 *   c_time, c_blocks, c_timestamp, c_success, c_fail, c_interval,
 *   c_without_update                                        (cron drain runs)
 *   sign_validation/is_disabled
 *   corrupted_start_events/<event>/start_event
 *   blocks/ima-cache-<n>/{create_time, block_exist, start_event, block_size,
 *                         end_event, duplicate_count, end_time}
 *
 * Integers are u32 unless marked, the time texts and block_exist strings.
 * Each writer binds to the database, writes its items in a fixed order,
 * stops at the first failing write (earlier items stay written) and unbinds,
 * all within the call. Writers take no lock and may be called from any
 * process; their results only inform the debug trace.
 *
 * Statuses: 0 on success, 0xFFFFFFFF when the node name cannot be had,
 * 0x8081C200 when the database is not available (no readable
 * "/pkg/lib/libsysdb.so" yet), else the database's own status. */
#ifndef IMACACHE_OPER_H
#define IMACACHE_OPER_H

#include <stdint.h>

#include "imacache/export.h"

IMACACHE_BEGIN_DECLS

/* timestamp (only when not null), cache_size, total_events,
 * total_dup_events, total_blocks = block + 1. */
IMACACHE_EXPORT uint32_t update_cache_oper_data(uint32_t total_events, uint32_t total_dup_events, uint32_t block,
                                                uint64_t cache_size, const char *timestamp);

/* Under the block's subtree: end_event = event_count + start_event - 1,
 * duplicate_count, end_time. */
IMACACHE_EXPORT uint32_t update_block_oper_data(uint32_t event_count, uint32_t duplicate_count, uint32_t start_event,
                                                int block, const char *end_time);

/* Under the block's subtree: create_time (local time now, asctime form with
 * its newline), block_exist = "TRUE", start_event, block_size. */
IMACACHE_EXPORT uint32_t update_block_start_oper_data(uint32_t start_event, int block, uint32_t block_size);

/* block_exist = "FALSE" under the block's subtree. */
IMACACHE_EXPORT uint32_t update_block_delete_label(int block);

/* c_time, c_blocks, c_timestamp, c_success, c_fail, c_interval,
 * c_without_update, in that order. */
IMACACHE_EXPORT uint32_t update_cron_oper_data(uint32_t c_time, uint32_t c_blocks, uint32_t c_success, uint32_t c_fail,
                                               const char *c_timestamp, uint32_t c_interval,
                                               uint32_t c_without_update);

/* corrupted_start_events/<start_event>/start_event = start_event; `block`
 * does not enter the path. */
IMACACHE_EXPORT uint32_t update_block_integrity_data(int block, uint32_t start_event);

/* c_interval = 0. */
IMACACHE_EXPORT void set_cron_stat_period(void);

/* Nonzero `enabled`: returns 0 and writes nothing; else writes
 * sign_validation/is_disabled = 1. */
IMACACHE_EXPORT uint32_t update_sign_validity_status(int enabled);

/* The block's block_size. */
IMACACHE_EXPORT void update_oper_block_size(uint32_t block_size, int block);

/* cache_size. */
IMACACHE_EXPORT void update_oper_cache_size(uint64_t cache_size);

/* Removes every statistic of this node. */
IMACACHE_EXPORT void clear_oper_stats_for_node(void);

/* Reads the published statistics back for a rebuild of the meta block and
 * removes those of cache block `last_block` (its low 8 bits), which the
 * rebuild publishes again. Each destination is written only when its item
 * was read (and is skipped when null): cache_size; total_dup_events, less
 * the last block's duplicate_count when that was read too; then the cron
 * statistics c_time (a u32 item, zero-extended), c_blocks, c_fail,
 * c_success, c_without_update, each only while the previous read worked. */
IMACACHE_EXPORT void get_oper_stats_for_shm(uint32_t last_block, uint64_t *cache_size, uint32_t *total_dup_events,
                                            uint64_t *c_time, uint32_t *c_blocks, uint32_t *c_fail,
                                            uint32_t *c_success, uint32_t *c_without_update);

IMACACHE_END_DECLS

#endif
