// How each kind of writer fails: no node name, no database, a failing bind,
// a failing write. Whatever happens, a binding that was made is released,
// nothing after a failed write is written, and the debug lines are exactly
// those of the writer's kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imacache/oper.h"
#include "oper_fixture.h"
#include "support/sandbox.h"
#include "tolva/cerr.h"
#include "tolva/sysdb.h"

namespace {

using Lines = std::vector<std::string>;

// This is the status the six status writers return when the node name cannot be read, as these
// tests expect it.
constexpr uint32_t kNoNode = 0xFFFFFFFFu;
// The static_assert keeps this literal equal to the library's CERR_DB_UNAVAILABLE.
constexpr uint32_t kUnavailable = 0x8081C200u;
static_assert(kUnavailable == CERR_DB_UNAVAILABLE);

// call puts every writer behind one signature, so status writers and void functions both go
// through run().
struct Writer {
  const char *name;
  std::function<std::optional<uint32_t>()> call;  // nullopt: the writer returns nothing
};

// Adapts a function that returns void: it runs f and reports nullopt, so its outcome is judged
// only by its debug lines.
template <typename F>
std::function<std::optional<uint32_t>()> returning_nothing(F f) {
  return [f]() -> std::optional<uint32_t> {
    f();
    return std::nullopt;
  };
}

// These six writers fail the same way: they return a status and add one set-status line naming it.
const std::vector<Writer> &status_writers() {
  static const std::vector<Writer> writers = {
      {"update_cache_oper_data", [] { return update_cache_oper_data(1, 2, 3, 4, "ts"); }},
      {"update_block_oper_data", [] { return update_block_oper_data(1000, 3, 1, 1, "t"); }},
      {"update_block_start_oper_data", [] { return update_block_start_oper_data(1, 1, 80); }},
      {"update_block_delete_label", [] { return update_block_delete_label(1); }},
      {"update_cron_oper_data", [] { return update_cron_oper_data(1, 2, 3, 4, "ts", 5, 6); }},
      {"update_block_integrity_data", [] { return update_block_integrity_data(1, 1001); }},
  };
  return writers;
}

// These writers each behave differently on failure, so each is checked on its own below.
const Writer kSign{"update_sign_validity_status", [] { return update_sign_validity_status(0); }};
const Writer kPeriod{"set_cron_stat_period", returning_nothing(set_cron_stat_period)};
const Writer kBlockSize{"update_oper_block_size", returning_nothing([] { update_oper_block_size(80, 1); })};
const Writer kCacheSize{"update_oper_cache_size", returning_nothing([] { update_oper_cache_size(80); })};
const Writer kClear{"clear_oper_stats_for_node", returning_nothing(clear_oper_stats_for_node)};
// Reads from block 1 into local zeros; only the lines this adds matter.
const Writer kReader{"get_oper_stats_for_shm", returning_nothing([] {
                       uint64_t size = 0, c_time = 0;
                       uint32_t dup = 0, blocks = 0, fail = 0, success = 0, without = 0;
                       get_oper_stats_for_shm(1, &size, &dup, &c_time, &blocks, &fail, &success, &without);
                     })};

// The writers' debug lines carry the "cache-lib" flag and the function name, so line("x", "y")
// gives "cache-lib x(): y".
std::string line(const std::string &name, const std::string &text) { return "cache-lib " + name + "(): " + text; }
std::string set_status_line(const std::string &name, uint32_t status) {
  return line(name, std::string("Sysdb item set operation - ") + cerr_strerror(status));
}

struct Outcome {
  std::optional<uint32_t> status;
  Lines lines;
};

// Runs one writer and returns its status and the debug lines it added.
Outcome run(const Writer &w) {
  // trace_lines returns the whole trace. Counting before the call and slicing after it leaves only
  // this call's lines, which holds while the trace only grows.
  const size_t before = imatest::trace_lines().size();
  Outcome out;
  out.status = w.call();
  Lines all = imatest::trace_lines();
  out.lines.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  return out;
}

class WriterFailures : public imatest::OperTest {
 protected:
  // Every binding made was released again.
  void expect_bindings_released() { EXPECT_EQ(seam().unbinds, static_cast<int>(seam().bind_roots.size())); }
};

// Without the availability file, no writer binds. The sign writer, the period writer and the
// reader stay silent, the two size writers report a failed bind, and clear reports the status
// text.
TEST_F(WriterFailures, WithoutTheDatabaseNothingIsBoundOrWritten) {
  ASSERT_EQ(unlink(imatest::kAvailabilityFile), 0);
  for (const Writer &w : status_writers()) {
    SCOPED_TRACE(w.name);
    Outcome o = run(w);
    EXPECT_EQ(o.status, kUnavailable);
    EXPECT_THAT(o.lines, testing::ElementsAre(set_status_line(w.name, kUnavailable)));
  }
  EXPECT_EQ(run(kSign).status, kUnavailable);
  EXPECT_THAT(run(kSign).lines, testing::IsEmpty());
  EXPECT_THAT(run(kPeriod).lines, testing::IsEmpty());
  EXPECT_THAT(run(kReader).lines, testing::IsEmpty());
  for (const Writer *w : {&kBlockSize, &kCacheSize}) {
    EXPECT_THAT(run(*w).lines, testing::ElementsAre(line(w->name, "Sysdb bind failed")));
  }
  EXPECT_THAT(run(kClear).lines,
              testing::ElementsAre(line(kClear.name, "Unable to clear the oper data for node lc1: " +
                                                         std::string(cerr_strerror(kUnavailable)))));
  EXPECT_TRUE(seam().bind_roots.empty());
  EXPECT_EQ(seam().unbinds, 0);
  // The database file never appeared, so no writer got as far as opening it.
  EXPECT_NE(access(TOLVA_SYSDB_PATH, F_OK), 0) << "the database was not even opened";
}

// The availability file is tested until it is first seen, then never again.
TEST_F(WriterFailures, AvailabilityIsRememberedOnceSeen) {
  ASSERT_EQ(unlink(imatest::kAvailabilityFile), 0);
  // Without the file the writer reports unavailable. Once the file has been seen, removing it
  // again no longer stops writes, and block 2's label is stored.
  EXPECT_EQ(update_block_delete_label(1), kUnavailable);
  imatest::write_file(imatest::kAvailabilityFile, "");
  EXPECT_EQ(update_block_delete_label(1), 0u);
  ASSERT_EQ(unlink(imatest::kAvailabilityFile), 0);
  EXPECT_EQ(update_block_delete_label(2), 0u);
  EXPECT_TRUE(imatest::is_stored("nodes/lc1/blocks/ima-cache-2/block_exist"));
}

TEST_F(WriterFailures, WithoutANodeNameNothingIsBound) {
  // A directory at the node-name path cannot be read as a setting, so the node lookup fails.
  std::filesystem::remove("/etc/tolva/platform/node_name");
  std::filesystem::create_directories("/etc/tolva/platform/node_name");  // unreadable as a setting
  for (const Writer &w : status_writers()) {
    SCOPED_TRACE(w.name);
    Outcome o = run(w);
    EXPECT_EQ(o.status, kNoNode);
    EXPECT_THAT(o.lines, testing::ElementsAre(line(w.name, "Unable to get platform node info")));
  }
  EXPECT_EQ(run(kSign).status, kNoNode);
  for (const Writer *w : {&kSign, &kPeriod, &kBlockSize, &kClear, &kReader}) {
    EXPECT_THAT(run(*w).lines, testing::ElementsAre(line(w->name, "Unable to get platform node info")));
  }
  // After the failed node lookup, only the cache size writer also reports a failed bind, yet no
  // bind is recorded.
  EXPECT_THAT(run(kCacheSize).lines, testing::ElementsAre(line(kCacheSize.name, "Unable to get platform node info"),
                                                          line(kCacheSize.name, "Sysdb bind failed")));
  EXPECT_TRUE(seam().bind_roots.empty());
}

TEST_F(WriterFailures, AFailingBindIsReportedByKind) {
  // Every bind returns CERR_DB_BUSY without reaching the database.
  seam().fail_bind = CERR_DB_BUSY;
  for (const Writer &w : status_writers()) {
    SCOPED_TRACE(w.name);
    Outcome o = run(w);
    EXPECT_EQ(o.status, CERR_DB_BUSY);
    EXPECT_THAT(o.lines, testing::ElementsAre(set_status_line(w.name, CERR_DB_BUSY)));
  }
  Outcome sign = run(kSign);
  EXPECT_EQ(sign.status, CERR_DB_BUSY);
  EXPECT_THAT(sign.lines, testing::IsEmpty());
  EXPECT_THAT(run(kPeriod).lines, testing::IsEmpty());
  EXPECT_THAT(run(kReader).lines, testing::IsEmpty());
  for (const Writer *w : {&kBlockSize, &kCacheSize}) {
    EXPECT_THAT(run(*w).lines, testing::ElementsAre(line(w->name, "Sysdb bind failed")));
  }
  EXPECT_THAT(run(kClear).lines,
              testing::ElementsAre(line(kClear.name, "Unable to clear the oper data for node lc1: " +
                                                         std::string(cerr_strerror(CERR_DB_BUSY)))));
  EXPECT_EQ(seam().unbinds, 0) << "nothing was bound, so nothing is released";
}

// The first write fails: the sequence ends there and the binding is released.
TEST_F(WriterFailures, AFailingWriteIsReportedByKind) {
  // fail_set_suffix is empty, so every set fails.
  seam().fail_set = CERR_DB_BUSY;
  for (const Writer &w : status_writers()) {
    SCOPED_TRACE(w.name);
    // sets is cleared per writer, so the count below covers this writer alone.
    seam().sets.clear();
    Outcome o = run(w);
    EXPECT_EQ(o.status, CERR_DB_BUSY);
    // The seam records the failing set itself, so exactly one entry means the writer stopped after
    // its first write.
    EXPECT_EQ(seam().sets.size(), 1u) << "no write after the failed one";
    EXPECT_THAT(o.lines, testing::ElementsAre(line(w.name, "error in sysdb_item_set"),
                                              set_status_line(w.name, CERR_DB_BUSY)));
  }
  EXPECT_EQ(run(kSign).status, CERR_DB_BUSY);
  // These writers add only the status line, without the "error in sysdb_item_set" line that the
  // six status writers add first.
  for (const Writer *w : {&kSign, &kPeriod, &kBlockSize, &kCacheSize}) {
    EXPECT_THAT(run(*w).lines, testing::ElementsAre(set_status_line(w->name, CERR_DB_BUSY))) << w->name;
  }
  // The binds succeeded here, so each one must have been released despite the failed write.
  EXPECT_FALSE(seam().bind_roots.empty());
  expect_bindings_released();
}

TEST_F(WriterFailures, AFailingCacheSizeWriteLeavesTheLaterTotalsUnwritten) {
  seam().fail_set = CERR_DB_BUSY;
  // Only paths ending in "/cache_size" fail. The cache writer writes timestamp first, then
  // cache_size, total_events, total_dup_events and total_blocks, so the timestamp stays and the
  // rest are never written.
  seam().fail_set_suffix = "/cache_size";
  const Outcome o = run({"update_cache_oper_data", [] { return update_cache_oper_data(100, 5, 2, 999, "ts"); }});
  EXPECT_EQ(o.status, CERR_DB_BUSY);
  // The second line spells out the text expected from cerr_strerror(CERR_DB_BUSY).
  EXPECT_THAT(o.lines,
              testing::ElementsAre(line("update_cache_oper_data", "error in sysdb_item_set"),
                                   line("update_cache_oper_data", "Sysdb item set operation - System database is busy")));
  EXPECT_TRUE(imatest::is_stored("nodes/lc1/timestamp"));
  for (const char *item : {"cache_size", "total_events", "total_dup_events", "total_blocks"}) {
    EXPECT_FALSE(imatest::is_stored(std::string("nodes/lc1/") + item)) << item;
  }
  // The whole sequence uses one bind, and it is released after the failure.
  EXPECT_EQ(seam().bind_roots.size(), 1u);
  expect_bindings_released();
}

}  // namespace
