/*
 * Simulates a meta write section cut short. begin copies the whole meta block, and undo_some walks
 * a fixed table of every field's byte range. For each field that differs from the copy, undo_some
 * takes one draw from rng and writes the old bytes back on an even draw. undo_some returns how
 * many fields changed, and returns 0 if begin was never called.
 */
#include "meta_sections.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace crash {
namespace {

struct Field {
  size_t offset;
  size_t size;
};

// Every field of the meta block, one store each; table entries and hash
// entries field by field.
std::vector<Field> fields() {
  std::vector<Field> out;
  // The table's order fixes the order of rng draws, so the same seed and the same changes undo the
  // same fields.
  auto add = [&out](size_t offset, size_t size) { out.push_back(Field{offset, size}); };
  add(offsetof(ima_cache_meta, sem_id), 4);
  add(offsetof(ima_cache_meta, meta_size), 4);
  add(offsetof(ima_cache_meta, cache_dir), IMA_CACHE_DIR_SIZE);
  add(offsetof(ima_cache_meta, cur_write_block), 1);
  add(offsetof(ima_cache_meta, last_recorded_block), 4);
  add(offsetof(ima_cache_meta, last_recorded_event), 8);
  add(offsetof(ima_cache_meta, total_dup_events), 4);
  for (size_t i = 0; i < IMA_CACHE_BLOCK_COUNT; ++i) {
    // Each block table entry is treated as three stores: 8 bytes at 0, 4 at 8 and 8 at 12.
    const size_t entry = IMA_CACHE_META_BLOCK_OFFSET(i);
    add(entry, 8);
    add(entry + 8, 4);
    add(entry + 12, 8);
  }
  add(offsetof(ima_cache_meta, cron_avg_time), 8);
  add(offsetof(ima_cache_meta, cron_total_events), 4);
  add(offsetof(ima_cache_meta, cron_runs), 8);
  add(offsetof(ima_cache_meta, cron_fail), 4);
  add(offsetof(ima_cache_meta, cron_success), 4);
  add(offsetof(ima_cache_meta, cron_without_update), 4);
  add(offsetof(ima_cache_meta, cron_total_time), 4);
  // Kernel hash entries are numbered from 1 and are 32 bytes each.
  for (size_t n = 1; n <= IMA_CACHE_KERNEL_BLOCK_COUNT; ++n) add(IMA_CACHE_META_KERNEL_HASH_OFFSET(n), 32);
  for (size_t i = 0; i < IMA_CACHE_BLOCK_COUNT; ++i) add(offsetof(ima_cache_meta, deleted_blocks) + i, 1);
  add(offsetof(ima_cache_meta, deleted_block_count), 1);
  add(offsetof(ima_cache_meta, cache_size), 8);
  return out;
}

}  // namespace

void MetaSection::begin(const ima_cache_meta &meta) {
  // The copy is allocated once and reused by later begin calls.
  if (!before_) before_ = std::make_unique<ima_cache_meta>();
  std::memcpy(before_.get(), &meta, sizeof meta);
}

size_t MetaSection::undo_some(ima_cache_meta &meta, std::mt19937_64 &rng) const {
  if (!before_) return 0;
  // Built on the first call and shared by every later call.
  static const std::vector<Field> all = fields();
  auto *now = reinterpret_cast<uint8_t *>(&meta);
  const auto *then = reinterpret_cast<const uint8_t *>(before_.get());
  size_t changed = 0;
  for (const Field &f : all) {
    // Unchanged fields use no draw, so which fields changed decides which draws land where.
    if (std::memcmp(now + f.offset, then + f.offset, f.size) == 0) continue;
    ++changed;
    // With three changed fields and draws 4, 7 and 2, the first and third are restored and 3 is
    // returned.
    if (rng() % 2 == 0) std::memcpy(now + f.offset, then + f.offset, f.size);
  }
  return changed;
}

}  // namespace crash
