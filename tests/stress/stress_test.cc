// The stress run in its short form: seconds, two of each worker, a removal
// of the meta block while they work and one after the kernel freed every
// block it sealed (a full cache block), before the final check.
#include <gtest/gtest.h>

#include "stress_run.h"

namespace imastress {
namespace {

TEST(Stress, ShortRunLosesNothingAndNeverStalls) {
  Options options;
  options.seconds = 8;
  options.readers = 2;
  options.drainers = 2;
  options.seed = 7;
  options.kernel_blocks = 100;  // one block, completed with the last sealed kernel block
  options.publish_rate = 25;
  options.meta_removals = 1;
  options.stall_seconds = 120;
  options.until_drained = true;
  options.meta_removal_at_end = true;
  const Report report = run_stress(options);
  EXPECT_TRUE(report.faults.empty()) << format_report(options, report);
  EXPECT_EQ(report.meta_removals, 2u);
  EXPECT_EQ(report.kernel_blocks_published, 100u);
  EXPECT_EQ(report.last_recorded_chunk, 100u) << format_report(options, report);
  EXPECT_GT(report.chunks_read, 0u);
}

// The watchdog itself: a process that keeps the meta write lock blocks the
// others, and the run fails naming a blocked process and its call.
TEST(Stress, ProcessesBlockedByAHeldLockFailTheRun) {
  Options options;
  options.seconds = 30;
  options.readers = 1;
  options.drainers = 1;
  options.kernel_blocks = 5;
  options.meta_removals = 0;
  options.stall_seconds = 2;
  options.hold_meta_lock = true;
  const Report report = run_stress(options);
  ASSERT_FALSE(report.faults.empty());
  EXPECT_NE(report.faults.front().find("stuck for more than 2 s in "), std::string::npos) << report.faults.front();
  EXPECT_NE(report.faults.front().find("wchan"), std::string::npos) << report.faults.front();
  EXPECT_LT(report.seconds, 30);
}

}  // namespace
}  // namespace imastress
