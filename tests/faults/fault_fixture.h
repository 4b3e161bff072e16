// What every fault table shares: a cache filled by the library's own append
// from the simulated kernel, syslog and the debug trace captured, a chip
// login, and the checks each row ends with: the result, the message, and
// the state left (meta block, files, locks) with the cached events read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/syslog_capture.h"
#include "tolva/qom.h"

namespace faulttest {

inline constexpr uint32_t kFailed = 0xFFFFFFFFu;

// What a read opened at an event gave: the reader's result and the kernel
// block whose chunk the record holds (-1: none, or not a sound chunk).
struct ReadBack {
  int result = -1;
  int32_t chunk = -1;
  bool operator==(const ReadBack &) const = default;
};
std::ostream &operator<<(std::ostream &out, const ReadBack &read);

class FaultFixture {
 public:
  explicit FaultFixture(bool sign);
  ~FaultFixture();
  FaultFixture(const FaultFixture &) = delete;
  FaultFixture &operator=(const FaultFixture &) = delete;

  imatest::TestCache &cache() { return *cache_; }
  ima_cache_meta &meta() { return cache_->meta(); }
  qom_login &login() { return login_; }

  // at_ima_cache_read_start at `event` (it drains first), then read_done.
  ReadBack read_at(uint64_t event);
  // The kernel blocks of every chunk a read from event 1 steps through,
  // without draining: what the cache serves.
  std::vector<int32_t> served_chunks();
  // The same as runs of consecutive chunks: "1-100 102 104-105", "-1" for a
  // record that did not decode, "" for none.
  std::string served();

  // No semaphore of the lock set is held or waited for.
  bool locks_free();
  uint64_t last_recorded_event();
  // The syslog messages received since the last mark (their text from the
  // mnemonic on).
  std::vector<std::string> messages();
  void mark_messages();

 private:
  imatest::SyslogCapture syslog_;
  imatest::DiagSession diag_;
  std::optional<imatest::TestCache> cache_;
  qom_login login_{};
  size_t marked_ = 0;
};

// Trace lines (without time, pid and flag) that contain `text`.
size_t traced(const std::string &text);

// The kernel block a decoded chunk holds when it is a whole, ordered one
// whose start_event matches; else -1.
int32_t chunk_number(const IMACacheChunk &chunk);

}  // namespace faulttest

namespace faulttest {

// The name of a table row's test: the row's own name.
struct RowName {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row> &row) const {
    return row.param.name;
  }
};

}  // namespace faulttest
