// Rebuilding a new meta block from what survives it: the kernel's block
// numbering, the cache block files, and the statistics published earlier.
// The meta block is only an index; these are its sources of truth.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cache/cache_lock.h"
#include "cache/cache_path.h"
#include "cache/meta_block.h"
#include "cache/recovery.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "kernel/canonical_form.h"
#include "kernel/chunk_binding.h"
#include "kernel/special_block.h"
#include "reader/cursor.h"
#include "store/block_format.h"
#include "store/cache_size.h"
#include "tolva_ima.pb-c.h"

namespace imacache {
namespace {

constexpr const char *kKernelBlockDir = "/sys/kernel/security/tolva_ima/";
// The kernel frees its blocks 100 at a time, oldest first, so the oldest
// one left is always 1 + a multiple of 100.
constexpr uint32_t kProbeStep = kChunksPerBlock;
constexpr uint32_t kNoBlockFound = kKernelBlocks + 1;
constexpr int kWalkLimit = static_cast<int>(kKernelBlocks);

bool kernel_block_exists(uint32_t n) {
  std::array<char, 256> path{};
  std::snprintf(path.data(), path.size(), "%s%u", kKernelBlockDir, n);
  return access(path.data(), F_OK) == 0;
}

// With no sealed block left at the probe points, the kernel either sealed
// nothing yet or freed all it sealed: the unsealed block's first event,
// which follows the last sealed one, tells which. The number of the next
// block to be sealed, or 0 when that cannot be told.
uint32_t next_block_to_seal() {
  // A kernel without the block has nothing to tell; the load would report it.
  if (!kernel_block_exists(kernel_block_path(kUnsignedBlock))) return 0;
  LoadedBlock loaded;
  if (load_special_block(kUnsignedBlock, 0, loaded) != kReadOk) return 0;
  const std::optional<uint64_t> seqno = first_seqno(*loaded.block);
  if (!seqno || *seqno < 1 || *seqno > uint64_t{kKernelBlocks} * kEventsPerChunk) return 0;
  return static_cast<uint32_t>((*seqno - 1) / kEventsPerChunk + 1);
}

struct SignedBlockDeleter {
  void operator()(TolvaIma__ImaSignedBlock *m) const { tolva_ima__ima_signed_block__free_unpacked(m, nullptr); }
};

// Stores the chain hash that the chunk's kernel block carries under the
// block's own number. Chunks that cannot tell it contribute nothing.
void record_chunk_hash(ima_cache_meta &meta, const IMACacheChunk &chunk) {
  if (chunk.block_data.len == 0 || chunk.block_data.data == nullptr) return;
  // A block in the kernel's own form tells its number and hash as they stand.
  const std::optional<CanonicalView> view = canonical_signed_block({chunk.block_data.data, chunk.block_data.len});
  if (view && view->has_block) {
    const int32_t number = view->block_number.value_or(0);  // protobuf-c's default when absent
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "recreate_shm_from_cache", "Kernel Block being investigated %d", number);
    if (number < 1 || !view->hash || view->hash->size() != kHashSize) return;
    if (!chunk_holds_block_numbered(chunk, view->block_number, "recreate_shm_from_cache")) return;
    if (auto entry = kernel_block_hash(meta, static_cast<uint32_t>(number))) {
      std::memcpy(entry->data(), view->hash->data(), kHashSize);
    }
    return;
  }
  std::unique_ptr<TolvaIma__ImaSignedBlock, SignedBlockDeleter> message(
      tolva_ima__ima_signed_block__unpack(nullptr, chunk.block_data.len, chunk.block_data.data));
  if (!message || message->block == nullptr) return;
  const TolvaIma__ImaBlock &block = *message->block;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "recreate_shm_from_cache", "Kernel Block being investigated %d",
             block.block_number);
  if (block.block_number < 1 || !block.has_hash || block.hash.len != kHashSize) return;
  if (!chunk_holds_its_own_block(chunk, block, "recreate_shm_from_cache")) return;
  if (auto entry = kernel_block_hash(meta, static_cast<uint32_t>(block.block_number))) {
    std::memcpy(entry->data(), block.hash.data, kHashSize);
  }
}

void rebuild_hash_table(ima_cache_meta &meta) {
  ChunkCursor cursor;
  ChunkRecord chunk;
  if (cursor.start(chunk) != 1) return;
  record_chunk_hash(meta, *chunk);
  for (int step = 0; step < kWalkLimit; ++step) {
    const int r = cursor.next(chunk);
    if (r == 0) break;
    if (r == 1) record_chunk_hash(meta, *chunk);
  }
}

// The counters that the block files cannot give back come from the
// statistics the earlier processes published; cache_size, which they can,
// comes from them (a process killed between a change and its publication
// leaves the statistics behind the files).
void restore_statistics(ima_cache_meta &meta) {
  uint64_t cache_size = meta.cache_size;
  uint32_t total_dup_events = meta.total_dup_events;
  uint64_t cron_avg_time = meta.cron_avg_time;
  uint32_t blocks_per_run = 0;
  uint32_t cron_fail = meta.cron_fail;
  uint32_t cron_success = meta.cron_success;
  uint32_t cron_without_update = meta.cron_without_update;
  get_oper_stats_for_shm(meta.cur_write_block, &cache_size, &total_dup_events, &cron_avg_time, &blocks_per_run,
                         &cron_fail, &cron_success, &cron_without_update);
  meta.cache_size = cache_size;
  meta.total_dup_events = total_dup_events;
  meta.cron_avg_time = cron_avg_time;
  meta.cron_fail = cron_fail;
  meta.cron_success = cron_success;
  meta.cron_without_update = cron_without_update;

  meta.cron_total_events = blocks_per_run * kEventsPerChunk;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "recreate_shm_from_cache", "total events read by cron: %u",
             unsigned{meta.cron_total_events});
  meta.cron_runs = uint64_t{meta.cron_success} + meta.cron_fail;
  if (meta.cron_runs > meta.cron_without_update) {
    meta.cron_total_time =
        static_cast<uint32_t>((meta.cron_runs - meta.cron_without_update) * static_cast<uint32_t>(meta.cron_avg_time));
  }
  if (const auto dir = usable_cache_dir(meta)) meta.cache_size = block_files_size(*dir);
}

}  // namespace
}  // namespace imacache

namespace imacache {

uint32_t probe_kernel_position() {
  constexpr const char *kName = "check_kernel_and_update_shm";
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "ENTERED");
  uint32_t n = 1;
  for (; n < kKernelBlocks; n += kProbeStep) {
    if (kernel_block_exists(n)) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "found block: %u", n);
      break;
    }
  }
  if (n >= kKernelBlocks) n = kNoBlockFound;
  if (n == kNoBlockFound) {
    // Every sealed block freed (the last cache block was completed with the
    // last sealed block): the cache is not fresh, and must not start afresh.
    const uint32_t next = next_block_to_seal();
    if (next > 1 && next < kKernelBlocks && (next - 1) % kProbeStep == 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "no sealed block left, next to seal: %u", next);
      n = next;
    }
  }
  return n;
}

bool kernel_gave_position(uint32_t n) { return n < kNoBlockFound; }

}  // namespace imacache

namespace imacache {

void apply_kernel_position(ima_cache_meta **meta, uint32_t n) {
  constexpr const char *kName = "check_kernel_and_update_shm";
  if (n < 2 || n >= kNoBlockFound || meta == nullptr || *meta == nullptr) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "returning success, kernel_block: %d", static_cast<int>(n));
    return;
  }
  // Blocks 1 .. n - 1 are freed: they are held by cache blocks 0 .. k - 1.
  if (kernel_block_exists(n - 1)) {
    uint32_t first = n - kProbeStep;
    while (first < n - 1 && !kernel_block_exists(first)) ++first;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "found unexpected kernel block: %u", first);
    IMA_RAISE(ima_unexpected_block_found, static_cast<int>(first), static_cast<int>(n - 1));
  }
  MetaWriteGuard hold;
  (*meta)->cur_write_block = static_cast<uint8_t>(n / kProbeStep);
  (*meta)->last_recorded_event = uint64_t{kEventsPerChunk} * (n - 1);
  (*meta)->last_recorded_block = n - 1;
}

}  // namespace imacache

extern "C" int check_kernel_and_update_shm(ima_cache_meta **meta) {
  return imacache::c_call(__func__, 1, [&]() -> int {
    imacache::apply_kernel_position(meta, imacache::probe_kernel_position());
    return 1;
  });
}

extern "C" void recreate_shm_from_cache(ima_cache_meta **meta) {
  imacache::c_call(__func__, [&] {
    using namespace imacache;
    constexpr const char *kName = "recreate_shm_from_cache";
    if (meta == nullptr || *meta == nullptr) return;
    if (check_lc_running_as_container() == 1) return;
    CacheWriteLock lock;
    if (!lock.owns()) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "shm update lock held by agent/cron");
      return;
    }
    validate_all_blocks();
    ima_cache_meta &m = **meta;
    rebuild_hash_table(m);
    restore_statistics(m);
    update_cache_oper_data(static_cast<uint32_t>(m.last_recorded_event), m.total_dup_events,
                           static_cast<uint32_t>(m.cur_write_block) - 1, m.cache_size, nullptr);
  });
}
