// What the chain tests share: a node whose statistics database is there,
// syslog and debug lines captured, and a cache to damage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/syslog_capture.h"

namespace imatest {

inline constexpr const char *kNodeName = "node0";

class ChainTest : public testing::Test {
 protected:
  void SetUp() override;

  // The syslog messages so far that contain `text`.
  std::vector<std::string> messages_with(const std::string &text);
  // corrupted_start_events/<event>/start_event of this node, if stored.
  std::optional<uint32_t> corrupted_start_event(uint32_t event);

  DiagSession diag_;
  SyslogCapture syslog_;
  std::optional<TestCache> cache_;
};

}  // namespace imatest
