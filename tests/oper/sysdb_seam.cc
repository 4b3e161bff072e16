/*
 * The test program defines the sysdb entry points itself, so calls from the code under test arrive
 * here first. Each entry point looks up the real function by name once, keeps it in a
 * function-local static, and forwards to it. While recording is on, each call adds its path or
 * root to the single process-wide SysdbSeam. Bind and set can also be made to return an injected
 * status instead of reaching the database. SeamPaused lets the test's own database calls go
 * through unrecorded and unfailed, and puts the previous settings back when it goes out of scope.
 */
#include "sysdb_seam.h"

#include "support/seam.h"
#include "tolva/sysdb.h"

namespace imatest {

// A function-local static: every caller shares one seam, created on first use.
SysdbSeam &sysdb_seam() {
  static SysdbSeam seam;
  return seam;
}

// saved_ copies the whole seam, but the destructor puts back only recording and the two failure
// statuses.
SeamPaused::SeamPaused() : saved_(sysdb_seam()) {
  SysdbSeam &s = sysdb_seam();
  s.recording = false;
  s.fail_bind = 0;
  s.fail_set = 0;
}

SeamPaused::~SeamPaused() {
  SysdbSeam &s = sysdb_seam();
  s.recording = saved_.recording;
  s.fail_bind = saved_.fail_bind;
  s.fail_set = saved_.fail_set;
}

namespace {

// The suffix is compared against the tail of the text, so "nodes/lc1/cache_size" ends with
// "/cache_size". An empty suffix matches every text, because a zero-length compare returns 0.
bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace
}  // namespace imatest

using imatest::sysdb_seam;

extern "C" uint32_t _sysdb_bind(sysdb_handle_t *handle, const char *root, uint32_t flags) {
  static const auto next = imatest::real_function<decltype(_sysdb_bind)>("_sysdb_bind");
  // An injected bind failure returns before the real bind, so nothing is bound, nothing is
  // recorded and nothing needs releasing.
  if (sysdb_seam().fail_bind != 0) return sysdb_seam().fail_bind;
  const uint32_t status = next(handle, root, flags);
  if (status == 0 && sysdb_seam().recording) sysdb_seam().bind_roots.emplace_back(root);
  return status;
}

extern "C" uint32_t _sysdb_unbind(sysdb_handle_t handle) {
  static const auto next = imatest::real_function<decltype(_sysdb_unbind)>("_sysdb_unbind");
  // The unbind is counted before forwarding, whatever the real unbind returns.
  if (sysdb_seam().recording) ++sysdb_seam().unbinds;
  return next(handle);
}

extern "C" uint32_t sysdb_item_set(sysdb_handle_t h, const char *path, uint32_t type, const void *value,
                                   uint32_t length, uint32_t flags) {
  static const auto next = imatest::real_function<decltype(sysdb_item_set)>("sysdb_item_set");
  imatest::SysdbSeam &s = sysdb_seam();
  // The call is recorded before any injected failure is applied, so a failed write still shows up
  // in sets.
  if (s.recording) {
    const auto *bytes = static_cast<const uint8_t *>(value);
    s.sets.push_back({path != nullptr ? path : "(null)", type,
                      bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{},
                      flags});
  }
  // With fail_set_suffix empty, every non-null path matches and every set fails.
  if (s.fail_set != 0 && path != nullptr && imatest::ends_with(path, s.fail_set_suffix)) return s.fail_set;
  return next(h, path, type, value, length, flags);
}

extern "C" uint32_t sysdb_item_get(sysdb_handle_t h, const char *path, uint32_t *type, void **value,
                                   uint32_t *length, uint32_t flags) {
  static const auto next = imatest::real_function<decltype(sysdb_item_get)>("sysdb_item_get");
  if (sysdb_seam().recording) sysdb_seam().gets.emplace_back(path != nullptr ? path : "(null)");
  return next(h, path, type, value, length, flags);
}

extern "C" uint32_t sysdb_item_delete(sysdb_handle_t h, const char *path, uint32_t flags) {
  static const auto next = imatest::real_function<decltype(sysdb_item_delete)>("sysdb_item_delete");
  if (sysdb_seam().recording) sysdb_seam().deletes.emplace_back(path != nullptr ? path : "(null)");
  return next(h, path, flags);
}
