#include "oper/items.h"

#include <cstring>
#include <limits>

#include "tolva/cerr.h"
#include "tolva/sysdb.h"
#include "tolva/sysdb_batch.h"

// Weak: a node's system database may offer no batches.
extern "C" uint32_t sysdb_batch_begin(sysdb_handle_t h) __attribute__((weak));
extern "C" uint32_t sysdb_batch_end(sysdb_handle_t h) __attribute__((weak));

namespace imacache::oper {
namespace {

// The final argument of sysdb_item_set: create the item when missing.
constexpr uint32_t kCreate = SYSDB_SET_CREATE;
static_assert(kCreate == 1);

// One transaction around a list of several items where the database offers
// it: what each write returns, and what stays written when one fails, is
// the same as without.
class Batch {
 public:
  Batch(sysdb_handle_t handle, size_t items)
      : handle_(handle),
        open_(items > 1 && sysdb_batch_begin != nullptr && sysdb_batch_end != nullptr &&
              sysdb_batch_begin(handle) == CERR_OK) {}
  // The commit's status, when the writes succeeded and it did not.
  uint32_t end(uint32_t status) {
    if (!open_) return status;
    open_ = false;
    const uint32_t committed = sysdb_batch_end(handle_);
    return status == CERR_OK ? committed : status;
  }
  ~Batch() { (void)end(CERR_OK); }
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;

 private:
  sysdb_handle_t handle_;
  bool open_;
};

uint32_t write_items(const char *caller, const Frame &frame, std::span<const Item> items, sysdb_handle_t handle,
                     const char *node) {
  for (const Item &item : items) {
    ItemPath path{};
    uint32_t status = CERR_INVALID_ARGUMENT;
    if (format_item_path(path, node, item.place, item.leaf)) {
      status = sysdb_item_set(handle, path.data(), item.value.type(), item.value.data(), item.value.length(), kCreate);
    }
    if (status != CERR_OK) {
      report(caller, frame.item_failure, status, node);
      return status;
    }
  }
  return CERR_OK;
}

}  // namespace

uint32_t Value::type() const {
  static_assert(SYSDB_TYPE_U32 == 1 && SYSDB_TYPE_U64 == 2 && SYSDB_TYPE_STRING == 3);
  return static_cast<uint32_t>(held_.index()) + 1;
}

const void *Value::data() const {
  if (const auto *text = std::get_if<const char *>(&held_)) return *text;
  if (const auto *v = std::get_if<uint32_t>(&held_)) return v;
  return std::get_if<uint64_t>(&held_);
}

uint32_t Value::length() const {
  if (const auto *text = std::get_if<const char *>(&held_)) {
    if (*text == nullptr) return 0;
    const size_t n = std::strlen(*text) + 1;
    return n <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(n) : 0;
  }
  return std::holds_alternative<uint32_t>(held_) ? sizeof(uint32_t) : sizeof(uint64_t);
}

uint32_t publish_items(const char *caller, const Frame &frame, std::span<const Item> items) {
  return run_framed(caller, frame, [&](sysdb_handle_t handle, const char *node) {
    Batch batch(handle, items.size());
    return batch.end(write_items(caller, frame, items, handle, node));
  });
}

}  // namespace imacache::oper
