// Reading the statistics back for a rebuild: each destination is written
// only when its item was read, the last block's statistics go, and the
// failure lines name what could not be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "imacache/oper.h"
#include "oper_fixture.h"

namespace {

using imatest::u32_item;
using imatest::u64_item;

// Every statistics path below is relative to kTreeRoot and sits under the node "lc1" that the
// fixture sets up.
const std::string kNode = "nodes/lc1/";

// There are separate patterns for 64-bit and 32-bit destinations, so a destination left untouched
// can be told apart from one that was written.
constexpr uint64_t kUnset64 = 0xAAAAAAAAAAAAAAAAull;
constexpr uint32_t kUnset32 = 0xBBBBBBBBu;

// The caller's destinations, all holding values that no read produces.
struct Destinations {
  uint64_t cache_size = kUnset64;
  uint32_t total_dup_events = kUnset32;
  uint64_t c_time = kUnset64;
  uint32_t c_blocks = kUnset32;
  uint32_t c_fail = kUnset32;
  uint32_t c_success = kUnset32;
  uint32_t c_without_update = kUnset32;

  // The last block number comes first, then pointers to the seven destinations in this order.
  void read_back(uint32_t last_block) {
    get_oper_stats_for_shm(last_block, &cache_size, &total_dup_events, &c_time, &c_blocks, &c_fail, &c_success,
                           &c_without_update);
  }
};

// The reader's debug lines carry the "agent" flag, not the "cache-lib" flag the writers use.
std::string agent_line(const std::string &text) { return "agent get_oper_stats_for_shm(): " + text; }

class Readback : public imatest::OperTest {
 protected:
  // Stores the cache totals with total_dups, one block numbered last_block that holds last_dups
  // duplicates, and the cron items c_time 0xFFFFFFF0, c_blocks 12, c_success 13, c_fail 14,
  // c_interval 15 and c_without_update 16. It then forgets the writers' gets and deletes, so each
  // test sees only the reader's calls.
  void store_everything(uint32_t total_dups, int last_block, uint32_t last_dups) {
    ASSERT_EQ(update_cache_oper_data(5000, total_dups, 4, 1ull << 33, "ts"), 0u);
    ASSERT_EQ(update_block_oper_data(1000, last_dups, 1, last_block, "t"), 0u);
    ASSERT_EQ(update_cron_oper_data(0xFFFFFFF0u, 12, 13, 14, "cron", 15, 16), 0u);
    seam().gets.clear();
    seam().deletes.clear();
  }
};

// With nothing stored, every destination keeps its pattern and block 3's directory is still
// targeted for deletion. That delete fails and is logged between the two dup-event lines and the
// cron line.
TEST_F(Readback, WithNoStatisticsNothingChangesAndEachChainSaysSo) {
  Destinations d;
  d.read_back(3);
  EXPECT_EQ(d.cache_size, kUnset64);
  EXPECT_EQ(d.total_dup_events, kUnset32);
  EXPECT_EQ(d.c_time, kUnset64);
  EXPECT_EQ(d.c_blocks, kUnset32);
  EXPECT_EQ(d.c_fail, kUnset32);
  EXPECT_EQ(d.c_success, kUnset32);
  EXPECT_EQ(d.c_without_update, kUnset32);
  // The block's directory, with its trailing slash, is the only delete.
  EXPECT_THAT(seam().deletes, testing::ElementsAre(kNode + "blocks/ima-cache-3/"));
  EXPECT_THAT(imatest::trace_lines(),
              testing::ElementsAre(agent_line("get oper stats failed for total dup events in cache"),
                                   agent_line("get oper stats failed for dup events of last cached block"),
                                   agent_line("stat deletion for last block failed"),
                                   agent_line("get oper stats failed for cron job")));
  // Every successful bind the reader made was released again.
  EXPECT_EQ(seam().unbinds, static_cast<int>(seam().bind_roots.size()));
}

TEST_F(Readback, EverythingStoredIsReadAndTheLastBlockLeaves) {
  store_everything(10, 44, 4);
  imatest::store(u32_item(kNode + "blocks/ima-cache-4/duplicate_count", 1));
  imatest::store(u32_item(kNode + "blocks/ima-cache-45/duplicate_count", 1));
  Destinations d;
  d.read_back(300);  // only the low 8 bits name the block: 44
  EXPECT_EQ(d.cache_size, 1ull << 33);
  // 6 is the stored total of 10 minus block 44's 4 duplicates. The counts stored in blocks 4 and
  // 45 are neither read nor subtracted.
  EXPECT_EQ(d.total_dup_events, 6u);
  EXPECT_EQ(d.c_time, 0xFFFFFFF0u) << "a u32 item, zero-extended";
  EXPECT_EQ(d.c_blocks, 12u);
  EXPECT_EQ(d.c_fail, 14u);
  EXPECT_EQ(d.c_success, 13u);
  EXPECT_EQ(d.c_without_update, 16u);

  // The reads follow the order of the destinations, with the last block's count read between the
  // total and the cron chain.
  EXPECT_THAT(seam().gets, testing::ElementsAre(kNode + "cache_size", kNode + "total_dup_events",
                                                kNode + "blocks/ima-cache-44/duplicate_count", kNode + "c_time",
                                                kNode + "c_blocks", kNode + "c_fail", kNode + "c_success",
                                                kNode + "c_without_update"));
  EXPECT_THAT(seam().deletes, testing::ElementsAre(kNode + "blocks/ima-cache-44/"));
  for (const char *item : {"end_event", "duplicate_count", "end_time"}) {
    EXPECT_FALSE(imatest::is_stored(kNode + "blocks/ima-cache-44/" + item)) << item;
  }
  EXPECT_TRUE(imatest::is_stored(kNode + "blocks/ima-cache-4/duplicate_count"));
  EXPECT_TRUE(imatest::is_stored(kNode + "blocks/ima-cache-45/duplicate_count"));
  EXPECT_TRUE(imatest::is_stored(kNode + "cache_size")) << "only the last block's statistics go";
  EXPECT_THAT(imatest::trace_lines(), testing::IsEmpty());
  EXPECT_EQ(seam().unbinds, static_cast<int>(seam().bind_roots.size()));
}

// Only cache_size is stored. The total is missing, so block 3's count is never read, yet block 3
// is still deleted without a failure line.
TEST_F(Readback, CacheSizeAloneSetsOnlyTheCacheSize) {
  update_oper_cache_size(4096);
  imatest::store(u32_item(kNode + "blocks/ima-cache-3/duplicate_count", 2));
  seam().gets.clear();
  Destinations d;
  d.read_back(3);
  EXPECT_EQ(d.cache_size, 4096u);
  EXPECT_EQ(d.total_dup_events, kUnset32);
  EXPECT_THAT(seam().gets, testing::Not(testing::Contains(kNode + "blocks/ima-cache-3/duplicate_count")));
  EXPECT_THAT(imatest::trace_lines(),
              testing::ElementsAre(agent_line("get oper stats failed for dup events of last cached block"),
                                   agent_line("get oper stats failed for cron job")));
  EXPECT_FALSE(imatest::is_stored(kNode + "blocks/ima-cache-3/duplicate_count"));
}

// Block 8 holds nothing, so the total stays 10. The only line is the failed deletion: a missing
// block count on its own adds no line.
TEST_F(Readback, WithoutTheLastBlocksCountTheTotalStaysWhole) {
  store_everything(10, 7, 4);
  Destinations d;
  d.read_back(8);
  EXPECT_EQ(d.total_dup_events, 10u);
  EXPECT_THAT(imatest::trace_lines(), testing::ElementsAre(agent_line("stat deletion for last block failed")));
}

// Damaged statistics never wrap the total round to billions.
TEST_F(Readback, ALastBlockCountingMoreThanTheTotalLeavesNone) {
  // In 32 bits, 3 - 5 would wrap to 4294967294; the reader leaves 0 instead.
  store_everything(3, 7, 5);
  Destinations d;
  d.read_back(7);
  EXPECT_EQ(d.total_dup_events, 0u);
}

// The cron items are read as c_time, c_blocks, c_fail, c_success, c_without_update. A missing
// c_fail stops the chain there, so the two items after it stay untouched as well.
TEST_F(Readback, TheCronChainStopsAtTheFirstMissingItem) {
  store_everything(10, 7, 4);
  imatest::remove_stored(kNode + "c_fail");
  Destinations d;
  d.read_back(7);
  EXPECT_EQ(d.c_time, 0xFFFFFFF0u);
  EXPECT_EQ(d.c_blocks, 12u);
  EXPECT_EQ(d.c_fail, kUnset32);
  EXPECT_EQ(d.c_success, kUnset32);
  EXPECT_EQ(d.c_without_update, kUnset32);
  EXPECT_THAT(imatest::trace_lines(), testing::ElementsAre(agent_line("get oper stats failed for cron job")));
}

// c_without_update is read last. Its absence leaves that destination unset and adds no line, while
// the four items before it are still read.
TEST_F(Readback, OnlyAMissingLastCronItemGoesUnremarked) {
  store_everything(10, 7, 4);
  imatest::remove_stored(kNode + "c_without_update");
  Destinations d;
  d.read_back(7);
  EXPECT_EQ(d.c_success, 13u);
  EXPECT_EQ(d.c_without_update, kUnset32);
  EXPECT_THAT(imatest::trace_lines(), testing::IsEmpty());
}

}  // namespace
