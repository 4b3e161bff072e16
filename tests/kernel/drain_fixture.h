// A cache for drain tests: a test meta block with a cache directory, the
// kernel simulator booted (unsigned blocks), statistics available, the
// crontab in place; and a look at what the cache block 0 file holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kernelsim.h"
#include "support/diag_session.h"
#include "support/shared_meta.h"
#include "support/syslog_capture.h"

namespace kerneltest {

inline constexpr const char *kDrainCacheDir = "/harddisk:/ima/ima_cache_lc1_1700000123";
inline constexpr uint32_t kFailed = 0xFFFFFFFFu;

// The kernel block numbers of the chunks cache block 0 holds, in file order.
std::vector<int32_t> cached_kernel_blocks();

class DrainTest : public testing::Test {
 protected:
  DrainTest();
  ima_cache_meta &meta() { return shared_.meta(); }
  kernelsim::KernelSim &kernel() { return *kernel_; }
  uint32_t last_recorded_block();

  imatest::SyslogCapture syslog_;
  imatest::DiagSession diag_;
  imatest::SharedMeta shared_;
  std::unique_ptr<kernelsim::KernelSim> kernel_;
};

}  // namespace kerneltest
