// Where the cache block holding an event begins, from the meta block's
// table alone.
#include <gtest/gtest.h>

#include <optional>

#include "cache/meta_block.h"
#include "imacache/reader.h"
#include "support/shared_meta.h"

namespace imatest {
namespace {

constexpr uint64_t kUntouched = 0xABCDEF;

TEST(NearestOffset, Table) {
  SharedMeta shared;
  ima_cache_meta &meta = shared.meta();
  meta.cur_write_block = 2;
  meta.blocks[0] = {1, 0, 100000};
  meta.blocks[1] = {100001, 0, 100000};
  meta.blocks[2] = {200001, 0, 50000};
  meta.blocks[3] = {1, 0, 1000};  // beyond the current write block: never looked at
  meta.last_recorded_event = 250000;

  struct Case {
    uint64_t event;
    uint64_t expected;
  };
  const Case cases[] = {
      {250000, 250000}, {250001, 250000}, {9000000, 250000},  // at or after the last recorded event
      {1, 1},           {99999, 1},       {100000, 1},        // inside block 0
      {100001, 100001}, {150000, 100001},                     // inside block 1
      {200001, 200001}, {249999, 200001},                     // inside block 2
      {0, kUntouched},                                        // below block 0
  };
  int unused = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.event);
    uint64_t result = kUntouched;
    EXPECT_EQ(at_ima_cache_get_nearest_ima_file_offset(c.event, &result, &unused), 1);
    EXPECT_EQ(result, c.expected);
  }
  EXPECT_EQ(unused, 0) << "the third pointer is never written";

  // A cache that starts later: events below its first block leave the result.
  meta.blocks[0] = {50001, 0, 50000};
  uint64_t result = kUntouched;
  EXPECT_EQ(at_ima_cache_get_nearest_ima_file_offset(50000, &result, &unused), 1);
  EXPECT_EQ(result, kUntouched);

  EXPECT_EQ(at_ima_cache_get_nearest_ima_file_offset(5, &result, nullptr), -1);
  EXPECT_EQ(at_ima_cache_get_nearest_ima_file_offset(5, nullptr, &unused), -1);
}

TEST(NearestOffset, NeedsTheMetaBlock) {
  uint64_t result = kUntouched;
  int unused = 0;
  EXPECT_EQ(at_ima_cache_get_nearest_ima_file_offset(5, &result, &unused), -1);
  EXPECT_EQ(result, kUntouched);
}

}  // namespace
}  // namespace imatest
