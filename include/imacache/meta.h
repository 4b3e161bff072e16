/* The meta block: the one record every process of the cache maps from the
 * POSIX shared-memory object "ima_cache_meta". Its bytes are a format shared
 * between processes (and any tool that maps the object), so it is declared
 * packed, little-endian, with every offset checked below.
 *
 *   offset  size    field                 type
 *        0       4  sem_id                u32  id of the cache lock's semaphore set
 *        4       4  meta_size             u32  644782
 *        8     512  cache_dir             char[512], NUL-terminated, "" when unset
 *      520       1  cur_write_block       u8   0..199
 *      521       4  last_recorded_block   u32  sequence number of the last chunk
 *      525       8  last_recorded_event   u64  0 for an empty cache
 *      533       4  total_dup_events      u32
 *      537    4000  blocks                block entry [200], entry i at 537 + 20 i
 *     4537       8  cron_avg_time         u64
 *     4545       4  cron_total_events     u32
 *     4549       8  cron_runs             u64
 *     4557       4  cron_fail             u32
 *     4561       4  cron_success          u32
 *     4565       4  cron_without_update   u32
 *     4569       4  cron_total_time       u32
 *     4573  640000  kernel_block_hash     u8[20000][32], kernel block n (1..20000)
 *                                         at 4573 + 32 (n - 1) = 4541 + 32 n
 *   644573     200  deleted_blocks        u8[200], first deleted_block_count valid
 *   644773       1  deleted_block_count   u8   0..200
 *   644774       8  cache_size            u64  bytes the block files take on disk
 *   644782          end
 *
 *   block entry (20 bytes): 0 start_event u64, 8 duplicate_count u32,
 *   12 event_count u64. An all-zero entry: nothing known about the block.
 *
 * Numbering: cache block b (0..199) holds the chunks (kernel blocks)
 * 100 b + 1 .. 100 b + 100 and the events 100000 b + 1 .. 100000 (b + 1).
 *
 * The library's processes read fields only under the meta lock for reading
 * and change them only under it for writing (semaphores 0 and 1 of the set
 * named by sem_id); a process that maps the block without taking it may see
 * a change half made. */
#ifndef IMACACHE_META_H
#define IMACACHE_META_H

#include <stddef.h>
#include <stdint.h>

#define IMA_CACHE_META_NAME "ima_cache_meta"
#define IMA_CACHE_META_PATH "/dev/shm/" IMA_CACHE_META_NAME
#define IMA_CACHE_META_SIZE 644782u

#define IMA_CACHE_BLOCK_COUNT 200u          /* cache blocks 0..199 */
#define IMA_CACHE_CHUNKS_PER_BLOCK 100u     /* a chunk holds one kernel block */
#define IMA_CACHE_EVENTS_PER_CHUNK 1000u    /* events are numbered from 1 */
#define IMA_CACHE_KERNEL_BLOCK_COUNT 20000u /* kernel blocks 1..20000 fit */
#define IMA_CACHE_HASH_SIZE 32u             /* SHA-256 */
#define IMA_CACHE_DIR_SIZE 512u

/* Byte offset of block entry i and of the hash of kernel block n. */
#define IMA_CACHE_META_BLOCK_OFFSET(i) (537u + 20u * (i))
#define IMA_CACHE_META_KERNEL_HASH_OFFSET(n) (4541u + 32u * (n))

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the meta block holds little-endian integers; a big-endian build needs byte-order helpers"
#endif

typedef struct __attribute__((packed)) ima_cache_block_entry {
  uint64_t start_event;
  uint32_t duplicate_count;
  uint64_t event_count;
} ima_cache_block_entry;

typedef struct __attribute__((packed)) ima_cache_meta {
  uint32_t sem_id;
  uint32_t meta_size;
  char cache_dir[IMA_CACHE_DIR_SIZE];
  uint8_t cur_write_block;
  uint32_t last_recorded_block;
  uint64_t last_recorded_event;
  uint32_t total_dup_events;
  ima_cache_block_entry blocks[IMA_CACHE_BLOCK_COUNT];
  uint64_t cron_avg_time;
  uint32_t cron_total_events;
  uint64_t cron_runs;
  uint32_t cron_fail;
  uint32_t cron_success;
  uint32_t cron_without_update;
  uint32_t cron_total_time;
  uint8_t kernel_block_hash[IMA_CACHE_KERNEL_BLOCK_COUNT][IMA_CACHE_HASH_SIZE];
  uint8_t deleted_blocks[IMA_CACHE_BLOCK_COUNT];
  uint8_t deleted_block_count;
  uint64_t cache_size;
} ima_cache_meta;

#ifdef __cplusplus
#define IMA_CACHE_META_ASSERT(cond) static_assert(cond, #cond)
#else
#define IMA_CACHE_META_ASSERT(cond) _Static_assert(cond, #cond)
#endif

IMA_CACHE_META_ASSERT(IMA_CACHE_BLOCK_COUNT * IMA_CACHE_CHUNKS_PER_BLOCK == IMA_CACHE_KERNEL_BLOCK_COUNT);

IMA_CACHE_META_ASSERT(sizeof(ima_cache_block_entry) == 20);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_block_entry, start_event) == 0);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_block_entry, duplicate_count) == 8);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_block_entry, event_count) == 12);

IMA_CACHE_META_ASSERT(sizeof(ima_cache_meta) == IMA_CACHE_META_SIZE);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, sem_id) == 0);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, meta_size) == 4);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cache_dir) == 8);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cur_write_block) == 520);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, last_recorded_block) == 521);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, last_recorded_event) == 525);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, total_dup_events) == 533);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, blocks) == 537);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, blocks[1]) == IMA_CACHE_META_BLOCK_OFFSET(1));
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, blocks[199]) == IMA_CACHE_META_BLOCK_OFFSET(199));
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, blocks[199]) == 4517);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cron_avg_time) == 4537);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cron_total_events) == 4545);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cron_runs) == 4549);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cron_fail) == 4557);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cron_success) == 4561);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cron_without_update) == 4565);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cron_total_time) == 4569);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, kernel_block_hash) == 4573);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, kernel_block_hash[0]) == IMA_CACHE_META_KERNEL_HASH_OFFSET(1));
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, kernel_block_hash[1]) == IMA_CACHE_META_KERNEL_HASH_OFFSET(2));
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, kernel_block_hash[19999]) == IMA_CACHE_META_KERNEL_HASH_OFFSET(20000));
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, kernel_block_hash[19999]) == 644541);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, deleted_blocks) == 644573);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, deleted_block_count) == 644773);
IMA_CACHE_META_ASSERT(offsetof(ima_cache_meta, cache_size) == 644774);

#undef IMA_CACHE_META_ASSERT

#endif
