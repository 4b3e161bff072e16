// The statistics writers: each is the list of items it publishes, in order;
// the frame (oper/session.h) and the loop (oper/items.h) do the rest.
#include <time.h>

#include <array>
#include <span>

#include "diag/c_boundary.h"
#include "imacache/oper.h"
#include "oper/items.h"
#include "oper/session.h"
#include "oper/tree.h"
#include "tolva/cerr.h"
#include "tolva/sysdb.h"

namespace {

using imacache::oper::Item;
using imacache::oper::Place;
using imacache::oper::Value;
namespace leaf = imacache::oper::leaf;
namespace group = imacache::oper::group;
namespace oper = imacache::oper;

// asctime form: "Wed Jun 30 21:49:08 1993\n", 26 bytes with the NUL.
using TimeText = std::array<char, 26>;

// The local time now in asctime form, or null when it cannot be had (the
// write of that item then fails).
const char *local_time_now(TimeText &out) {
  // When localtime_r fails, null is returned. That string item then has length 0, and the database
  // refuses its write.
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return nullptr;
  return asctime_r(&local, out.data());
}

}  // namespace

extern "C" {

uint32_t update_cache_oper_data(uint32_t total_events, uint32_t total_dup_events, uint32_t block, uint64_t cache_size,
                                const char *timestamp) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    // The timestamp must stay first, so that dropping it below leaves the other four items in
    // order.
    const Item items[] = {
        {Place::node(), leaf::timestamp, Value::text(timestamp)},
        {Place::node(), leaf::cache_size, Value::u64(cache_size)},
        {Place::node(), leaf::total_events, Value::u32(total_events)},
        {Place::node(), leaf::total_dup_events, Value::u32(total_dup_events)},
        {Place::node(), leaf::total_blocks, Value::u32(block + 1)},
    };
    std::span<const Item> list(items);
    if (timestamp == nullptr) list = list.subspan(1);  // the timestamp is kept as it was
    // Writing stops at the first failed item, and the items before it stay as written.
    return oper::publish_items("update_cache_oper_data", oper::kStatusWriter, list);
  });
}

uint32_t update_block_oper_data(uint32_t event_count, uint32_t duplicate_count, uint32_t start_event, int block,
                                const char *end_time) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    // Worked case: start_event 100 with 10 events publishes end_event 109. A null end_time fails
    // only the last write, after the first two items are written.
    const Item items[] = {
        {Place::block(block), leaf::end_event, Value::u32(event_count + start_event - 1)},
        {Place::block(block), leaf::duplicate_count, Value::u32(duplicate_count)},
        {Place::block(block), leaf::end_time, Value::text(end_time)},
    };
    return oper::publish_items("update_block_oper_data", oper::kStatusWriter, items);
  });
}

uint32_t update_block_start_oper_data(uint32_t start_event, int block, uint32_t block_size) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    // The create_time value points into `now`, so `now` must outlive publish_items.
    TimeText now{};
    // create_time is written first. If the local time cannot be had, that write fails, and
    // block_exist, start_event and block_size are not written.
    const Item items[] = {
        {Place::block(block), leaf::create_time, Value::text(local_time_now(now))},
        {Place::block(block), leaf::block_exist, Value::text("TRUE")},
        {Place::block(block), leaf::start_event, Value::u32(start_event)},
        {Place::block(block), leaf::block_size, Value::u32(block_size)},
    };
    return oper::publish_items("update_block_start_oper_data", oper::kStatusWriter, items);
  });
}

uint32_t update_block_delete_label(int block) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    // Only block_exist changes; the block's other items remain in the tree.
    const Item items[] = {{Place::block(block), leaf::block_exist, Value::text("FALSE")}};
    return oper::publish_items("update_block_delete_label", oper::kStatusWriter, items);
  });
}

uint32_t update_cron_oper_data(uint32_t c_time, uint32_t c_blocks, uint32_t c_success, uint32_t c_fail,
                               const char *c_timestamp, uint32_t c_interval, uint32_t c_without_update) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    const Item items[] = {
        {Place::node(), leaf::c_time, Value::u32(c_time)},
        {Place::node(), leaf::c_blocks, Value::u32(c_blocks)},
        {Place::node(), leaf::c_timestamp, Value::text(c_timestamp)},
        {Place::node(), leaf::c_success, Value::u32(c_success)},
        {Place::node(), leaf::c_fail, Value::u32(c_fail)},
        {Place::node(), leaf::c_interval, Value::u32(c_interval)},
        {Place::node(), leaf::c_without_update, Value::u32(c_without_update)},
    };
    return oper::publish_items("update_cron_oper_data", oper::kStatusWriter, items);
  });
}

uint32_t update_block_integrity_data(int /*block: not part of the path*/, uint32_t start_event) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    // The event is the key as well as the value; the key is formed as a signed
    // number, like every other number in the tree's paths.
    const Place range = Place::keyed(group::corrupted_start_events, static_cast<int>(start_event));
    const Item items[] = {{range, leaf::start_event, Value::u32(start_event)}};
    return oper::publish_items("update_block_integrity_data", oper::kStatusWriter, items);
  });
}

void set_cron_stat_period(void) {
  imacache::c_call(__func__, [&] {
    const Item items[] = {{Place::node(), leaf::c_interval, Value::u32(0)}};
    // The status is dropped; the quiet frame logs only a failed write of c_interval.
    oper::publish_items("set_cron_stat_period", oper::kQuietItemWriter, items);
  });
}

uint32_t update_sign_validity_status(int enabled) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    // A nonzero value returns 0 without touching the database. Only disabling is recorded, and
    // nothing here sets is_disabled back.
    if (enabled != 0) return 0;
    const Item items[] = {{Place::in_group(group::sign_validation), leaf::is_disabled, Value::u32(1)}};
    return oper::publish_items("update_sign_validity_status", oper::kQuietItemWriter, items);
  });
}

void update_oper_block_size(uint32_t block_size, int block) {
  imacache::c_call(__func__, [&] {
    const Item items[] = {{Place::block(block), leaf::block_size, Value::u32(block_size)}};
    // The status is dropped; this frame differs from the cache-size writer only in the line it
    // writes when the node name is missing.
    oper::publish_items("update_oper_block_size", oper::kBlockSizeWriter, items);
  });
}

void update_oper_cache_size(uint64_t cache_size) {
  imacache::c_call(__func__, [&] {
    const Item items[] = {{Place::node(), leaf::cache_size, Value::u64(cache_size)}};
    oper::publish_items("update_oper_cache_size", oper::kCacheSizeWriter, items);
  });
}

void clear_oper_stats_for_node(void) {
  imacache::c_call(__func__, [&] {
    // The whole node subtree is deleted under kNodesRoot. A path that does not fit gives
    // CERR_INVALID_ARGUMENT, and that, or a nonzero delete status, is reported with the
    // clear_failed line.
    oper::run_framed("clear_oper_stats_for_node", oper::kNodeClearer,
                     [](sysdb_handle_t handle, const char *node) -> uint32_t {
                       oper::ItemPath path{};
                       if (!oper::format_node_subtree(path, node)) return CERR_INVALID_ARGUMENT;
                       return sysdb_item_delete(handle, path.data(), 0);
                     });
  });
}

}  // extern "C"
