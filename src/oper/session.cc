/*
 * Runs a caller's database work in a fixed order: get the node name, check that the database
 * library file is readable, bind at the frame's root, run the body with the handle and node, then
 * unbind. A failure at any stage is reported with the Line that the caller's Frame names for that
 * stage. That stage's status is then returned and no later stage runs. Once the availability check
 * has succeeded, it is remembered for the whole process, so a file missing later is not noticed.
 * The body's nonzero status gets the frame's final line only after the binding is released.
 */
#include "oper/session.h"

#include <unistd.h>

#include <atomic>

#include "diag/log.h"
#include "tolva/cerr.h"
#include "tolva/node.h"

namespace imacache::oper {
namespace {

constexpr const char *kAvailabilityFile = "/pkg/lib/libsysdb.so";

// Written only from false to true: concurrent first calls at worst test the
// file twice.
std::atomic<bool> g_database_seen{false};

// Until the file has been found once, it is tested again on every call; a missing file returns
// false without being remembered.
bool database_available() {
  if (g_database_seen.load(std::memory_order_relaxed)) return true;
  if (access(kAvailabilityFile, R_OK) != 0) return false;
  g_database_seen.store(true, std::memory_order_relaxed);
  return true;
}

// A binding to the database, released when it goes out of scope.
class Binding {
 public:
  // The handle is unbound at destruction only when the bind returned CERR_OK.
  explicit Binding(const char *root) : status_(_sysdb_bind(&handle_, root, 0)) {}
  ~Binding() {
    if (status_ == CERR_OK) _sysdb_unbind(handle_);
  }
  Binding(const Binding &) = delete;
  Binding &operator=(const Binding &) = delete;

  uint32_t status() const { return status_; }
  sysdb_handle_t handle() const { return handle_; }

 private:
  // handle_ must stay declared before status_. Its nullptr initializer then runs first, and
  // _sysdb_bind fills it in afterwards. In the other order, the nullptr would overwrite the bound
  // handle.
  sysdb_handle_t handle_ = nullptr;
  uint32_t status_;
};

}  // namespace

void report(const char *caller, Line line, uint32_t status, const char *node) {
  switch (line) {
    case Line::none:
      break;
    case Line::no_node:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, caller, "Unable to get platform node info");
      break;
    case Line::set_status:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, caller, "Sysdb item set operation - %s", cerr_strerror(status));
      break;
    case Line::set_error:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, caller, "error in sysdb_item_set");
      break;
    case Line::bind_failed:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, caller, "Sysdb bind failed");
      break;
    case Line::clear_failed:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, caller, "Unable to clear the oper data for node %s: %s", node,
                 cerr_strerror(status));
      break;
  }
}

uint32_t run_framed(const char *caller, const Frame &frame, const Body &body) {
  NodeName node{};
  if (platform_get_node_name(node.data(), node.size()) != 0) {
    // The no_node line is always written, and then the frame's own second line, if it has one.
    report(caller, Line::no_node, kNoNodeStatus, nullptr);
    report(caller, frame.after_no_node, kNoNodeStatus, nullptr);
    return kNoNodeStatus;
  }
  // Forces termination even when the platform fills all 32 bytes without a NUL.
  node.back() = '\0';
  if (!database_available()) {
    report(caller, frame.unavailable, CERR_DB_UNAVAILABLE, node.data());
    return CERR_DB_UNAVAILABLE;
  }
  uint32_t status;
  {
    Binding binding(frame.root);
    if (binding.status() != CERR_OK) {
      report(caller, frame.bind_failure, binding.status(), node.data());
      return binding.status();
    }
    status = body(binding.handle(), node.data());
  }
  if (status != CERR_OK) report(caller, frame.final_failure, status, node.data());
  return status;
}

}  // namespace imacache::oper
