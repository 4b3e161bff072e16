// Reading the published statistics back when the meta block is rebuilt.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/oper.h"
#include "oper/session.h"
#include "oper/tree.h"
#include "tolva/cerr.h"
#include "tolva/sysdb.h"

namespace {

namespace oper = imacache::oper;
namespace leaf = imacache::oper::leaf;
using oper::Place;

// The caller name given to the frame and to every debug line written in this file.
constexpr const char *kName = "get_oper_stats_for_shm";

// Any value that sysdb_item_get hands out is released with std::free.
struct FreeValue {
  void operator()(void *p) const { std::free(p); }
};

// One read: `ok` when the database returned 0; `value` when it also handed
// out a value of the expected type and size.
struct Reading {
  bool ok = false;
  std::optional<uint64_t> value;
};

// There are three outcomes. A path that does not fit, or a nonzero status, gives {false, none}. A
// status of 0 with no value gives ok without a value. A value counts only when the requested and
// reported types are the same and the length is exactly 4 bytes for u32 or 8 bytes for u64. A u32
// is widened into the uint64_t. Any other requested type never yields a value.
Reading read_number(sysdb_handle_t handle, const char *node, const Place &place, const char *item, uint32_t type) {
  oper::ItemPath path{};
  if (!oper::format_item_path(path, node, place, item)) return {};
  uint32_t got_type = type;
  void *raw = nullptr;
  uint32_t length = 0;
  const uint32_t status = sysdb_item_get(handle, path.data(), &got_type, &raw, &length, 0);
  const std::unique_ptr<void, FreeValue> owned(raw);  // released whatever happened
  if (status != CERR_OK) return {};
  if (raw == nullptr) return {true, std::nullopt};
  if (type == SYSDB_TYPE_U64 && got_type == type && length == sizeof(uint64_t)) {
    uint64_t v;
    std::memcpy(&v, raw, sizeof v);
    return {true, v};
  }
  if (type == SYSDB_TYPE_U32 && got_type == type && length == sizeof(uint32_t)) {
    uint32_t v;
    std::memcpy(&v, raw, sizeof v);
    return {true, v};
  }
  return {};  // a value of another shape is not trusted
}

template <typename T>
void store(T *destination, const Reading &r) {
  // A null destination, or a reading without a value, leaves the destination untouched. The cast
  // narrows a wide reading to a u32 destination.
  if (destination != nullptr && r.value) *destination = static_cast<T>(*r.value);
}

struct Destinations {
  uint64_t *cache_size;
  uint32_t *total_dup_events;
  uint64_t *c_time;
  uint32_t *c_blocks;
  uint32_t *c_fail;
  uint32_t *c_success;
  uint32_t *c_without_update;
};

// cache_size, then total_dup_events less the last block's duplicates.
void read_cache_totals(sysdb_handle_t handle, const char *node, int block, const Destinations &out) {
  const Reading size = read_number(handle, node, Place::node(), leaf::cache_size, SYSDB_TYPE_U64);
  store(out.cache_size, size);

  Reading total;
  // Each later read happens only when the earlier one returned status 0, even if it handed out no
  // value.
  if (size.ok) {
    total = read_number(handle, node, Place::node(), leaf::total_dup_events, SYSDB_TYPE_U32);
    store(out.total_dup_events, total);
  } else {
    IMA_LOG_AS(attest_dbg_flag_agent, kName, "get oper stats failed for total dup events in cache");
  }

  Reading last;
  if (total.ok) {
    last = read_number(handle, node, Place::block(block), leaf::duplicate_count, SYSDB_TYPE_U32);
  } else {
    IMA_LOG_AS(attest_dbg_flag_agent, kName, "get oper stats failed for dup events of last cached block");
  }
  // Worked cases: a total of 10 with 3 in the last block stores 7; a total of 3 with 5 in the last
  // block stores 0. When either value is absent, the destination keeps what store wrote, which is
  // the raw total or nothing.
  if (last.value && total.value && out.total_dup_events != nullptr) {
    // A last block counting more than the total can only come from damaged
    // statistics; never wrap round to billions of duplicates.
    *out.total_dup_events = static_cast<uint32_t>(*total.value > *last.value ? *total.value - *last.value : 0);
  }
}

void read_cron_stats(sysdb_handle_t handle, const char *node, const Destinations &out) {
  const struct {
    const char *item;
    uint32_t *narrow;
    uint64_t *wide;
  } chain[] = {
      {leaf::c_time, nullptr, out.c_time},  // a u32 item kept in a u64
      {leaf::c_blocks, out.c_blocks, nullptr},
      {leaf::c_fail, out.c_fail, nullptr},
      {leaf::c_success, out.c_success, nullptr},
      {leaf::c_without_update, out.c_without_update, nullptr},
  };
  size_t done = 0;
  // The loop stops at the first read that does not return 0, so items after it are not read and
  // their destinations stay as they were. Every item is read as u32.
  for (const auto &step : chain) {
    const Reading r = read_number(handle, node, Place::node(), step.item, SYSDB_TYPE_U32);
    if (!r.ok) break;
    store(step.narrow, r);
    store(step.wide, r);
    ++done;
  }
  if (done + 1 < std::size(chain)) {
    IMA_LOG_AS(attest_dbg_flag_agent, kName, "get oper stats failed for cron job");
  }
}

}  // namespace

extern "C" void get_oper_stats_for_shm(uint32_t last_block, uint64_t *cache_size, uint32_t *total_dup_events,
                                       uint64_t *c_time, uint32_t *c_blocks, uint32_t *c_fail, uint32_t *c_success,
                                       uint32_t *c_without_update) {
  imacache::c_call(__func__, [&] {
    const Destinations out{cache_size, total_dup_events, c_time, c_blocks, c_fail, c_success, c_without_update};
    // Only the low 8 bits choose the block; for example, 0x105 reads block 5.
    const int block = static_cast<int>(last_block & 0xFF);
    // The status of run_framed is dropped, and the body always returns CERR_OK.
    oper::run_framed(kName, oper::kReader, [&](sysdb_handle_t handle, const char *node) -> uint32_t {
      // The totals must be read first: the last block's duplicate_count lives in the subtree that
      // the delete below removes.
      read_cache_totals(handle, node, block, out);

      // The rebuild publishes the last block again from scratch.
      oper::ItemPath subtree{};
      // If the subtree path does not fit or the delete fails, only a line is logged, and the cron
      // statistics are still read.
      if (!oper::format_block_subtree(subtree, node, block) || sysdb_item_delete(handle, subtree.data(), 0) != 0) {
        IMA_LOG_AS(attest_dbg_flag_agent, kName, "stat deletion for last block failed");
      }

      read_cron_stats(handle, node, out);
      return CERR_OK;
    });
  });
}
