// The cron drain's statistics: the arithmetic of one update, what is
// published, and the drain period read from the crontab.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include "imacache/kernel.h"
#include "kernel_test_support.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "support/shared_meta.h"

namespace {

// Read by get_periodicity_from_cron_file; SetUp writes a five-minute line, so c_interval comes out
// 5.
constexpr const char *kCrontab = "/etc/cron.d/attestation_ima.crontab";
// Passed through and stored unchanged, newline included, as c_timestamp.
constexpr const char *kTimeText = "Sat Dec 12 10:00:00 2026\n";

class CronStats : public testing::Test {
 protected:
  void SetUp() override {
    kerneltest::make_node_with_database();
    imatest::write_file(kCrontab, "*/5 * * * * root /usr/bin/imacache drain\n");
  }
  imatest::DiagSession diag_;
  // The tests write fields of this meta block directly to set a starting state, then read the
  // library's updates from it.
  imatest::SharedMeta shared_;
  ima_cache_meta &meta() { return shared_.meta(); }
};

TEST_F(CronStats, FirstRunWithEventsAfterFourWithout) {
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  // Four runs with no events: cron_runs and cron_without_update both reach 4, but time is added
  // only from the first run with events, so total and average stay 0.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(at_ima_cache_update_cron_stats(now - 100, 0, 1, kTimeText), 1u);
  }
  EXPECT_EQ(meta().cron_total_time, 0u) << "runs before the first with events add no time";
  EXPECT_EQ(meta().cron_avg_time, 0u);
  EXPECT_EQ(kerneltest::stored_u32("c_blocks"), 0u);

  const auto before = static_cast<uint32_t>(std::time(nullptr));
  // The start lies 7 seconds back; the bounds allow for the clock passing a second boundary
  // between the two reads.
  const uint32_t start = before - 7;
  ASSERT_EQ(at_ima_cache_update_cron_stats(start, 3000, 1, kTimeText), 1u);
  const auto after = static_cast<uint32_t>(std::time(nullptr));

  // Five runs, each with success flag 1; cron_without_update stays at 4 because this run had
  // events.
  EXPECT_EQ(meta().cron_runs, 5u);
  EXPECT_EQ(meta().cron_without_update, 4u);
  EXPECT_EQ(meta().cron_success, 5u);
  EXPECT_EQ(meta().cron_fail, 0u);
  EXPECT_EQ(meta().cron_total_events, 3000u);
  // d = 1: the average is this run's own duration.
  EXPECT_GE(meta().cron_total_time, before - start);
  EXPECT_LE(meta().cron_total_time, after - start);
  EXPECT_EQ(meta().cron_avg_time, meta().cron_total_time);

  EXPECT_EQ(kerneltest::stored_u32("c_time"), meta().cron_total_time);
  // Total events over runs with events over 1000: 3000 / 1 / 1000 = 3.
  EXPECT_EQ(kerneltest::stored_u32("c_blocks"), 3u);
  EXPECT_EQ(kerneltest::stored_u32("c_success"), 5u);
  EXPECT_EQ(kerneltest::stored_u32("c_fail"), 0u);
  EXPECT_EQ(kerneltest::stored_u32("c_without_update"), 4u);
  EXPECT_EQ(kerneltest::stored_u32("c_interval"), 5u);
  EXPECT_EQ(kerneltest::stored_text("c_timestamp"), kTimeText);
}

TEST_F(CronStats, AveragesOverRunsWithEventsAndWrapsAt32Bits) {
  meta().cron_runs = 3;
  meta().cron_without_update = 1;
  // Seeded just before a wrap: 0xFFFFFFFF - 999 + 2000 is 1000 modulo 2^32.
  meta().cron_total_events = 0xFFFFFFFFu - 999;  // wraps with the next 2000
  // 0xFFFFFFFF plus a run of about one second wraps to that duration less one, hence the upper
  // bound of 1 below.
  meta().cron_total_time = 0xFFFFFFFFu;           // and with the next second
  meta().cron_fail = 2;
  const auto start = static_cast<uint32_t>(std::time(nullptr)) - 1;
  // Success flag 0 raises cron_fail from 2 to 3 and leaves cron_success at 0.
  ASSERT_EQ(at_ima_cache_update_cron_stats(start, 2000, 0, kTimeText), 1u);

  EXPECT_EQ(meta().cron_runs, 4u);
  EXPECT_EQ(meta().cron_total_events, 1000u);
  EXPECT_EQ(meta().cron_fail, 3u) << "a run whose block the cache refused";
  EXPECT_EQ(meta().cron_success, 0u);
  // d = 3; the total time wrapped to the run's duration less one second.
  EXPECT_LE(meta().cron_total_time, 1u);
  // The divisor is runs less runs without update: 4 - 1 = 3.
  EXPECT_EQ(meta().cron_avg_time, meta().cron_total_time / 3);
  EXPECT_EQ(kerneltest::stored_u32("c_blocks"), 0u) << "1000 / 3 / 1000";
}

TEST_F(CronStats, NotPublishedIsAFailureButCounted) {
  // The availability test passes once per process: take the node name away instead.
  imatest::write_file("/etc/tolva/platform/node_name", "\n");
  ASSERT_EQ(sethostname("", 0), 0);
  EXPECT_EQ(at_ima_cache_update_cron_stats(static_cast<uint32_t>(std::time(nullptr)), 0, 1, kTimeText), 0xFFFFFFFFu);
  EXPECT_EQ(meta().cron_runs, 1u);
}

TEST(CronStatsWithoutMeta, RefusedAndNothingRead) {
  // With no meta block both calls refuse, and the outputs keep their earlier values.
  EXPECT_EQ(at_ima_cache_update_cron_stats(0, 1000, 1, "x"), 0xFFFFFFFFu);
  uint64_t block = 5, event = 6;
  EXPECT_EQ(at_ima_cache_get_last_recorded_block(&block, &event), 0xFFFFFFFFu);
  EXPECT_EQ(block, 5u);
  EXPECT_EQ(event, 6u);
}

TEST_F(CronStats, LastRecordedBlock) {
  // The event value runs past 32 bits to show that the 64-bit output carries it whole.
  meta().last_recorded_block = 0xFFFFFFF0u;
  meta().last_recorded_event = 0x123456789ull;
  uint64_t block = 0, event = 0;
  EXPECT_EQ(at_ima_cache_get_last_recorded_block(&block, &event), 1u);
  EXPECT_EQ(block, 0xFFFFFFF0u);
  EXPECT_EQ(event, 0x123456789ull);

  uint64_t untouched = 77;
  // A null for either output refuses the whole call and leaves the other output untouched.
  EXPECT_EQ(at_ima_cache_get_last_recorded_block(nullptr, &untouched), 0xFFFFFFFFu);
  EXPECT_EQ(at_ima_cache_get_last_recorded_block(&untouched, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(untouched, 77u);
}

TEST(Crontab, DrainPeriodFromTheFirstLine) {
  imatest::DiagSession diag;
  struct Case {
    const char *content;
    uint32_t minutes;
  };
  const Case cases[] = {
      {"*/5 * * * * root /usr/bin/imacache drain\n", 5},
      {"0 */2 * * * root /usr/bin/imacache drain\n", 120},
      {"15 * * * * root /usr/bin/imacache drain\n", 15},
      {"* * * * * root /usr/bin/imacache drain\n", 0},
      {"*/1234 * * * *\n", 12},  // a field is read as its first four characters
      {"*/5 */123456 * * *\n", 720},
      {"*/10\n", 10},
      {"\n\n", 0},
      {"", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    imatest::write_file(kCrontab, c.content);
    EXPECT_EQ(get_periodicity_from_cron_file(), c.minutes);
  }
  // A missing file gives 0 and writes one error trace.
  unlink(kCrontab);
  EXPECT_EQ(get_periodicity_from_cron_file(), 0u);
  EXPECT_EQ(imatest::trace_matching("get_periodicity_from_cron_file(): Error! opening file").size(), 1u);
}

}  // namespace
