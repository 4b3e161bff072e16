// The system database across real processes: what one writes, the others
// read, it outlives them, and concurrent writers never lose an item.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "sysdb/sysdb_raw.h"
#include "sysdb/sysdb_test_util.h"
#include "tolva/cerr.h"
#include "tolva/sysdb.h"

namespace {

using imatest::Bound;
using imatest::Child;

// Child body helper: 0 when `path` holds the u32 `expected`.
int expect_u32(const char *path, uint32_t expected) {
  Bound db;
  imatest::Read r = imatest::read_item(db.get(), path, SYSDB_TYPE_U32);
  return r.status == CERR_OK && r.value == imatest::bytes_of(&expected, sizeof expected) ? 0 : 1;
}

TEST(SysdbProcesses, ItemsCrossProcessesAndOutliveTheirWriters) {
  Child writer([] {
    Bound db;
    return db.status() == CERR_OK && imatest::set_u32(db.get(), "shared/from_child", 41) == CERR_OK ? 0 : 1;
  });
  ASSERT_EQ(writer.wait(), 0);
  ASSERT_EQ(access(TOLVA_SYSDB_PATH, F_OK), 0);

  {
    Bound db;
    imatest::Read r = imatest::read_item(db.get(), "shared/from_child", SYSDB_TYPE_U32);
    ASSERT_EQ(r.status, CERR_OK);
    const uint32_t expected = 41;
    EXPECT_EQ(r.value, imatest::bytes_of(&expected, sizeof expected));
    ASSERT_EQ(imatest::set_u32(db.get(), "shared/from_parent", 42), CERR_OK);
  }

  Child reader([] { return expect_u32("shared/from_parent", 42) | expect_u32("shared/from_child", 41) << 1; });
  EXPECT_EQ(reader.wait(), 0);
}

// Several processes start writing at once into a database that does not
// exist yet, binding afresh for every item, so they also race to create the
// file, switch it to WAL and create the table.
TEST(SysdbProcesses, ConcurrentWritersAllLand) {
  constexpr uint32_t kWriters = 4;
  constexpr uint32_t kItems = 40;
  ASSERT_NE(access(TOLVA_SYSDB_PATH, F_OK), 0);
  int start[2];
  ASSERT_EQ(pipe(start), 0);

  std::vector<Child> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) return 2;
      for (uint32_t i = 0; i < kItems; ++i) {
        Bound db;
        const std::string own = "w" + std::to_string(w) + "/item" + std::to_string(i);
        const uint32_t value = w * 1000 + i;
        const uint32_t statuses[] = {db.status(), imatest::set_u32(db.get(), own, value),
                                     imatest::set_u32(db.get(), "shared/last", value)};
        for (uint32_t s : statuses) {
          if (s != CERR_OK) {
            std::fprintf(stderr, "writer %u item %u: %s\n", w, i, cerr_strerror(s));
            return 1;
          }
        }
      }
      return 0;
    });
  }
  close(start[0]);
  close(start[1]);  // all writers go
  for (Child &c : writers) EXPECT_EQ(c.wait(), 0);

  EXPECT_EQ(imatest::raw_item_count(), kWriters * kItems + 1);
  Bound db;
  for (uint32_t w = 0; w < kWriters; ++w) {
    for (uint32_t i = 0; i < kItems; ++i) {
      const std::string own = "w" + std::to_string(w) + "/item" + std::to_string(i);
      const uint32_t value = w * 1000 + i;
      EXPECT_EQ(imatest::read_item(db.get(), own).value, imatest::bytes_of(&value, sizeof value)) << own;
    }
  }
  imatest::Read last = imatest::read_item(db.get(), "shared/last", SYSDB_TYPE_U32);
  ASSERT_EQ(last.status, CERR_OK);
  ASSERT_EQ(last.value.size(), 4u);
  uint32_t last_value = 0;
  std::memcpy(&last_value, last.value.data(), sizeof last_value);
  EXPECT_EQ(last_value % 1000, kItems - 1) << "the last write of some writer";
}

}  // namespace

// A process keeps its connection between bindings: a forked child, which
// inherits it, opens its own and leaves its parent's working; a database
// file removed or replaced meanwhile is opened afresh, never written
// through the connection to the old one.
TEST(SysdbProcesses, KeptConnectionIsNeverSharedWithAChildOrAnOldFile) {
  {
    Bound db;
    ASSERT_EQ(imatest::set_u32(db.get(), "kept/parent", 1), CERR_OK);
  }
  Child child([] {
    Bound db;
    if (db.status() != CERR_OK || imatest::set_u32(db.get(), "kept/child", 2) != CERR_OK) return 1;
    return expect_u32("kept/parent", 1);
  });
  ASSERT_EQ(child.wait(), 0);
  {
    Bound db;
    ASSERT_EQ(imatest::set_u32(db.get(), "kept/parent", 3), CERR_OK);
  }
  EXPECT_EQ(expect_u32("kept/child", 2), 0);
  EXPECT_EQ(expect_u32("kept/parent", 3), 0);

  // The file goes (its log with it): the next binding makes a new one.
  for (const char *suffix : {"", "-wal", "-shm"}) (void)unlink((std::string(TOLVA_SYSDB_PATH) + suffix).c_str());
  {
    Bound db;
    ASSERT_EQ(db.status(), CERR_OK);
    EXPECT_EQ(imatest::read_item(db.get(), "kept/parent", SYSDB_TYPE_U32).status, CERR_NOT_FOUND);
    ASSERT_EQ(imatest::set_u32(db.get(), "kept/after", 4), CERR_OK);
  }
  Child reader([] { return expect_u32("kept/after", 4); });
  EXPECT_EQ(reader.wait(), 0);
}
