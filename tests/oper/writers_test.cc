// The writers publish exactly their items, in their order, with their types
// and values, and those items are then in the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "imacache/oper.h"
#include "oper_fixture.h"

namespace {

using imatest::Item;
using imatest::text_item;
using imatest::u32_item;
using imatest::u64_item;

// Paths relative to kTreeRoot for node "lc1" and its block 1.
const std::string kNode = "nodes/lc1/";
const std::string kBlock1 = kNode + "blocks/ima-cache-1/";

// items lists what the writer must hand to sysdb_item_set, in order, and what must be stored
// afterwards.
struct WriterCase {
  const char *name;
  std::function<uint32_t()> call;
  std::vector<Item> items;
};

// Worked values from the cases: the cache writer's third argument 2 is stored as total_blocks 3.
// The block writer's end_event for block 1 is 100000 + 1000 - 1 = 100999. The cron writer stores
// c_timestamp before its third and fourth arguments, c_success and c_fail.
std::vector<WriterCase> writer_cases() {
  return {
      {"update_cache_oper_data",
       [] { return update_cache_oper_data(5000, 7, 2, 0x123456789Aull, "Mon Jan  1 00:00:00 2024\n"); },
       {text_item(kNode + "timestamp", "Mon Jan  1 00:00:00 2024\n"), u64_item(kNode + "cache_size", 0x123456789Aull),
        u32_item(kNode + "total_events", 5000), u32_item(kNode + "total_dup_events", 7),
        u32_item(kNode + "total_blocks", 3)}},
      {"update_block_oper_data",
       [] { return update_block_oper_data(1000, 3, 100000, 1, "end"); },
       {u32_item(kBlock1 + "end_event", 100999), u32_item(kBlock1 + "duplicate_count", 3),
        text_item(kBlock1 + "end_time", "end")}},
      {"update_block_delete_label",
       [] { return update_block_delete_label(199); },
       {text_item(kNode + "blocks/ima-cache-199/block_exist", "FALSE")}},
      {"update_cron_oper_data (stored order differs from argument order)",
       [] { return update_cron_oper_data(11, 12, 13, 14, "cron", 15, 16); },
       {u32_item(kNode + "c_time", 11), u32_item(kNode + "c_blocks", 12), text_item(kNode + "c_timestamp", "cron"),
        u32_item(kNode + "c_success", 13), u32_item(kNode + "c_fail", 14), u32_item(kNode + "c_interval", 15),
        u32_item(kNode + "c_without_update", 16)}},
      {"update_block_integrity_data (the block is not in the path)",
       [] { return update_block_integrity_data(9, 250001); },
       {u32_item(kNode + "corrupted_start_events/250001/start_event", 250001)}},
      {"set_cron_stat_period",
       [] {
         // Void writers are wrapped to return 0, so every case is checked the same way.
         set_cron_stat_period();
         return 0u;
       },
       {u32_item(kNode + "c_interval", 0)}},
      {"update_sign_validity_status(0)",
       [] { return update_sign_validity_status(0); },
       {u32_item(kNode + "sign_validation/is_disabled", 1)}},
      {"update_oper_block_size",
       [] {
         update_oper_block_size(4096, 5);
         return 0u;
       },
       {u32_item(kNode + "blocks/ima-cache-5/block_size", 4096)}},
      {"update_oper_cache_size",
       [] {
         update_oper_cache_size(1ull << 40);
         return 0u;
       },
       {u64_item(kNode + "cache_size", 1ull << 40)}},
  };
}

class Writers : public imatest::OperTest {};

// Each writer binds once at kTreeRoot, writes exactly its items, releases the binding before
// returning, and logs nothing.
TEST_F(Writers, PublishTheirItemsInOrder) {
  for (const WriterCase &c : writer_cases()) {
    SCOPED_TRACE(c.name);
    seam().sets.clear();
    // The bind count before the call, so each case must add exactly one bind.
    const size_t binds = seam().bind_roots.size();
    EXPECT_EQ(c.call(), 0u);
    // recorded_sets gives each set as an Item with its path relative to kTreeRoot, compared whole:
    // path, type and bytes.
    EXPECT_EQ(imatest::recorded_sets(), c.items);
    for (const Item &item : c.items) {
      imatest::Stored s = imatest::stored(item.path);
      EXPECT_EQ(s.status, 0u) << item.path;
      EXPECT_EQ(s.item, item);
    }
    EXPECT_EQ(seam().bind_roots.size(), binds + 1);
    EXPECT_EQ(seam().unbinds, static_cast<int>(seam().bind_roots.size()));
  }
  EXPECT_THAT(seam().bind_roots, testing::Each(std::string(imatest::kTreeRoot)));
  EXPECT_THAT(imatest::trace_lines(), testing::IsEmpty()) << "success logs nothing";
}

// create_time is the local time of the call in asctime form, newline
// included; the other items follow it in order.
TEST_F(Writers, BlockStartStampsTheLocalTimeInAsctimeForm) {
  // before and after bracket the call at whole-second resolution, so the stamp must fall between
  // them.
  const time_t before = time(nullptr);
  ASSERT_EQ(update_block_start_oper_data(100001, 1, 80), 0u);
  const time_t after = time(nullptr);

  const std::vector<Item> sets = imatest::recorded_sets();
  // create_time comes first, followed by the three fixed items. Its value is checked separately
  // because it depends on the clock.
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].path, kBlock1 + "create_time");
  EXPECT_EQ(sets[1], text_item(kBlock1 + "block_exist", "TRUE"));
  EXPECT_EQ(sets[2], u32_item(kBlock1 + "start_event", 100001));
  EXPECT_EQ(sets[3], u32_item(kBlock1 + "block_size", 80));

  imatest::Stored created = imatest::stored(kBlock1 + "create_time");
  ASSERT_EQ(created.status, 0u);
  // The stamp is stored with type 3.
  EXPECT_EQ(created.item.type, 3u);
  // The final byte of the stored value is left out. The rest is the asctime text, 24 characters
  // plus the newline, as in "Mon Jan  1 00:00:00 2024\n", which is 25 long.
  const std::string text(created.item.value.begin(), created.item.value.end() - 1);
  ASSERT_EQ(text.size(), 25u) << text;
  EXPECT_EQ(text.back(), '\n');
  tm parsed{};
  ASSERT_NE(strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &parsed), nullptr) << text;
  // A value of -1 lets mktime work out daylight saving from the zone, so the local-time stamp
  // converts back to the right second.
  parsed.tm_isdst = -1;
  const time_t stamped = mktime(&parsed);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

// The second call passes no timestamp, so it writes only the other four items. Its third argument
// 1 is stored as total_blocks 2.
TEST_F(Writers, NullTimestampLeavesTheStoredTimestampAlone) {
  ASSERT_EQ(update_cache_oper_data(1, 1, 0, 1, "first run"), 0u);
  seam().sets.clear();
  ASSERT_EQ(update_cache_oper_data(2000, 9, 1, 4096, nullptr), 0u);
  const std::vector<Item> expected = {u64_item(kNode + "cache_size", 4096), u32_item(kNode + "total_events", 2000),
                                      u32_item(kNode + "total_dup_events", 9),
                                      u32_item(kNode + "total_blocks", 2)};
  EXPECT_EQ(imatest::recorded_sets(), expected);
  // The first run's timestamp survives the second call.
  EXPECT_EQ(imatest::stored(kNode + "timestamp").item, text_item(kNode + "timestamp", "first run"));
  for (const Item &item : expected) EXPECT_EQ(imatest::stored(item.path).item, item);
}

TEST_F(Writers, SignEnabledTouchesNothing) {
  // Only 0 disables signature validation; 1 and -7 return 0 without binding or writing anything.
  EXPECT_EQ(update_sign_validity_status(1), 0u);
  EXPECT_EQ(update_sign_validity_status(-7), 0u);
  EXPECT_TRUE(seam().bind_roots.empty());
  EXPECT_TRUE(seam().sets.empty());
  EXPECT_FALSE(imatest::is_stored(kNode + "sign_validation/is_disabled"));
}

// A missing text is a failed write of that item, never a crash: the items
// before it stay, the ones after it are not written.
TEST_F(Writers, NullTextFailsItsOwnWrite) {
  // end_event and duplicate_count come before end_time, so they stay stored while the write of
  // end_time fails and the sequence stops. The binding is still released.
  EXPECT_NE(update_block_oper_data(1000, 3, 1, 1, nullptr), 0u);
  EXPECT_TRUE(imatest::is_stored(kBlock1 + "end_event"));
  EXPECT_TRUE(imatest::is_stored(kBlock1 + "duplicate_count"));
  EXPECT_FALSE(imatest::is_stored(kBlock1 + "end_time"));
  EXPECT_EQ(seam().unbinds, 1);
  // In cron order, c_timestamp comes after c_blocks and before c_success.
  EXPECT_NE(update_cron_oper_data(1, 2, 3, 4, nullptr, 5, 6), 0u);
  EXPECT_TRUE(imatest::is_stored(kNode + "c_blocks"));
  EXPECT_FALSE(imatest::is_stored(kNode + "c_success"));
}

// Node lc10 shares the prefix lc1, so clearing must remove only the directory "lc1/".
TEST_F(Writers, ClearRemovesOnlyThisNodesItems) {
  ASSERT_EQ(update_block_oper_data(1000, 3, 1, 1, "t"), 0u);
  ASSERT_EQ(update_cache_oper_data(1, 2, 3, 4, "t"), 0u);
  imatest::set_node_name("lc10");
  ASSERT_EQ(update_block_oper_data(1000, 3, 1, 1, "t"), 0u);
  ASSERT_EQ(update_cache_oper_data(1, 2, 3, 4, "t"), 0u);
  imatest::set_node_name("lc1");

  seam().deletes.clear();
  clear_oper_stats_for_node();
  // The delete is relative to the binding at kTreeRoot + "nodes/", as the next check shows.
  EXPECT_THAT(seam().deletes, testing::ElementsAre("lc1/"));
  EXPECT_EQ(seam().bind_roots.back(), std::string(imatest::kTreeRoot) + "nodes/");
  EXPECT_EQ(seam().unbinds, static_cast<int>(seam().bind_roots.size()));
  for (const char *item : {"cache_size", "total_events", "timestamp", "blocks/ima-cache-1/end_event"}) {
    EXPECT_FALSE(imatest::is_stored(std::string("nodes/lc1/") + item)) << item;
    EXPECT_TRUE(imatest::is_stored(std::string("nodes/lc10/") + item)) << item;
  }
  EXPECT_THAT(imatest::trace_lines(), testing::IsEmpty());

  // A second clear fails because the directory is already gone, and it logs the status text.
  clear_oper_stats_for_node();  // nothing left to clear
  EXPECT_THAT(imatest::trace_lines(),
              testing::ElementsAre("cache-lib clear_oper_stats_for_node(): Unable to clear the oper data for node "
                                   "lc1: Item not found"));
}

}  // namespace
