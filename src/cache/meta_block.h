// The process's view of the meta block: its one mapping pointer, the
// numbering every subsystem shares, and typed accessors that keep indexes
// inside the tables. The layout itself (byte table, offset checks) lives in
// imacache/meta.h.
//
// Locking: every accessor here touches shared bytes; call it under the meta
// lock (cache_lock.h), for writing when it changes anything, except where
// the caller is the creator filling a block nobody else has mapped yet.
#pragma once

#include <sys/types.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "imacache/meta.h"

static_assert(std::endian::native == std::endian::little, "the meta block holds little-endian integers");

namespace imacache {

inline constexpr uint32_t kMetaSize = IMA_CACHE_META_SIZE;
inline constexpr const char *kMetaName = IMA_CACHE_META_NAME;
inline constexpr const char *kMetaPath = IMA_CACHE_META_PATH;
// The shared-memory object and the semaphore set: every process of the
// cache runs as the same user, and nobody else may touch the index or
// hold its locks.
inline constexpr mode_t kMetaMode = 0600;

inline constexpr uint32_t kCacheBlocks = IMA_CACHE_BLOCK_COUNT;
inline constexpr uint32_t kChunksPerBlock = IMA_CACHE_CHUNKS_PER_BLOCK;
inline constexpr uint32_t kEventsPerChunk = IMA_CACHE_EVENTS_PER_CHUNK;
inline constexpr uint32_t kEventsPerBlock = kChunksPerBlock * kEventsPerChunk;
inline constexpr uint32_t kKernelBlocks = IMA_CACHE_KERNEL_BLOCK_COUNT;
inline constexpr uint32_t kHashSize = IMA_CACHE_HASH_SIZE;

// The mapping of this process; null before start-up has mapped it and after
// a failed start-up has cleaned up.
extern ima_cache_meta *g_meta;

// --- Numbering ----------------------------------------------------------

constexpr bool is_cache_block(uint32_t block) { return block < kCacheBlocks; }
constexpr bool is_kernel_block(uint32_t n) { return n >= 1 && n <= kKernelBlocks; }

// First and last chunk (kernel block) sequence number held by cache block b.
constexpr uint32_t first_chunk_of_block(uint32_t block) { return kChunksPerBlock * block + 1; }
constexpr uint32_t last_chunk_of_block(uint32_t block) { return kChunksPerBlock * (block + 1); }
// First and last event held by cache block b.
constexpr uint64_t first_event_of_block(uint32_t block) { return uint64_t{kEventsPerBlock} * block + 1; }
constexpr uint64_t last_event_of_block(uint32_t block) { return uint64_t{kEventsPerBlock} * (block + 1); }
// The cache block that holds chunk `seq` (>= 1) or event `event` (>= 1).
constexpr uint32_t block_of_chunk(uint32_t seq) { return (seq - 1) / kChunksPerBlock; }
constexpr uint64_t block_of_event(uint64_t event) { return (event - 1) / kEventsPerBlock; }

static_assert(first_chunk_of_block(0) == 1 && last_chunk_of_block(199) == kKernelBlocks);
static_assert(first_event_of_block(1) == 100001 && last_event_of_block(199) == 20000000);
static_assert(block_of_chunk(100) == 0 && block_of_chunk(101) == 1 && block_of_chunk(kKernelBlocks) == 199);
static_assert(block_of_event(100000) == 0 && block_of_event(100001) == 1);

// --- Typed access -------------------------------------------------------

// The entry of cache block `block`, or null when the number lies outside
// 0..199 (a corrupt cur_write_block, say).
ima_cache_block_entry *block_entry(ima_cache_meta &meta, uint32_t block);
const ima_cache_block_entry *block_entry(const ima_cache_meta &meta, uint32_t block);

// The 32 hash bytes stored for kernel block n, or nothing when n lies
// outside 1..20000.
std::optional<std::span<uint8_t, kHashSize>> kernel_block_hash(ima_cache_meta &meta, uint32_t n);
std::optional<std::span<const uint8_t, kHashSize>> kernel_block_hash(const ima_cache_meta &meta, uint32_t n);

// The meaningful part of deleted_blocks: its first deleted_block_count
// entries, never more than the table holds.
std::span<const uint8_t> deleted_blocks(const ima_cache_meta &meta);

// cache_dir up to its NUL (or all 512 bytes when none is there).
std::string_view cache_dir(const ima_cache_meta &meta);

// cache_dir when it can be used: terminated within its 512 bytes and naming
// one directory directly below "ima/" of one of the two cache disks. The
// bytes are shared; a value that lies must not steer a removal or a
// creation elsewhere.
std::optional<std::string_view> usable_cache_dir(const ima_cache_meta &meta);

// cur_write_block when it names a cache block (0..199).
std::optional<uint8_t> current_block(const ima_cache_meta &meta);

// The block a builder starts from: every byte zero except sem_id. meta_size
// stays 0 until the build is complete (see shm_meta.h). Used while no other
// process can use the block.
void initialise_meta_block(ima_cache_meta &meta, int sem_id);

}  // namespace imacache
