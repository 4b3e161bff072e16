// Items of the system database within one process: types, checks, paths,
// subtree deletion, and what really lands in the SQLite file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sysdb/sysdb_raw.h"
#include "sysdb/sysdb_test_util.h"
#include "tolva/cerr.h"
#include "tolva/sysdb.h"
#include "tolva/sysdb_batch.h"

namespace {

using imatest::Bound;
using imatest::read_item;

// Each test holds a Bound handle, and SetUp stops the test if binding failed, so h() can be used
// without checks. The raw checks show that the default handle's items live under /oper/test/.
class SysdbItems : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(db_.status(), CERR_OK); }
  sysdb_handle_t h() const { return db_.get(); }
  // Any status other than CERR_OK counts as absent, not only CERR_NOT_FOUND.
  bool exists(const std::string &path) const { return read_item(h(), path).status == CERR_OK; }

  Bound db_;
};

struct TypedValue {
  const char *path;
  uint32_t type;
  std::vector<uint8_t> caller;  // host-order bytes handed to set
  std::vector<uint8_t> stored;  // bytes in the database
};

std::vector<TypedValue> typed_values() {
  // The bytes of each value all differ, so a wrong byte order in storage shows; e.g. 0xDEADBEEF
  // must be stored as EF BE AD DE.
  const uint32_t u32 = 0xDEADBEEFu;
  const uint64_t u64 = 0x0102030405060708ull;
  return {
      {"a/u32", SYSDB_TYPE_U32, imatest::bytes_of(&u32, sizeof u32), {0xEF, 0xBE, 0xAD, 0xDE}},
      {"a/u64", SYSDB_TYPE_U64, imatest::bytes_of(&u64, sizeof u64), {8, 7, 6, 5, 4, 3, 2, 1}},
      {"a/text", SYSDB_TYPE_STRING, imatest::text_bytes("hello\n"), imatest::text_bytes("hello\n")},
      {"a/empty", SYSDB_TYPE_STRING, imatest::text_bytes(""), {0}},
  };
}

TEST_F(SysdbItems, EveryTypeRoundTripsAndIsStoredLittleEndianWithItsNul) {
  for (const TypedValue &v : typed_values()) {
    SCOPED_TRACE(v.path);
    ASSERT_EQ(sysdb_item_set(h(), v.path, v.type, v.caller.data(), static_cast<uint32_t>(v.caller.size()),
                             SYSDB_SET_CREATE),
              CERR_OK);
    // Reads once with expected type 0 and once with the stored type. Both must succeed, so 0 means
    // no type check.
    for (uint32_t expected : {0u, v.type}) {
      imatest::Read r = read_item(h(), v.path, expected);
      EXPECT_EQ(r.status, CERR_OK);
      EXPECT_EQ(r.type, v.type);
      EXPECT_EQ(r.value, v.caller);
    }
    // Checks the row itself under /oper/test/ without going through the library's decoding.
    std::optional<imatest::RawItem> raw = imatest::raw_item(std::string("/oper/test/") + v.path);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, v.type);
    EXPECT_EQ(raw->value, v.stored);
  }
  // After all the sets, the database must be in write-ahead-log mode and its directory open to its
  // owner only (0700).
  EXPECT_EQ(imatest::raw_journal_mode(), "wal");
  struct stat st {};
  ASSERT_EQ(stat(TOLVA_SYSDB_DIR, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The type and length outputs are optional: with both null, get still allocates the value, and the
// caller releases it with free.
TEST_F(SysdbItems, GetWithNullTypeAndLengthStillHandsOutTheCopy) {
  ASSERT_EQ(imatest::set_u32(h(), "n", 7), CERR_OK);
  void *value = nullptr;
  ASSERT_EQ(sysdb_item_get(h(), "n", nullptr, &value, nullptr, 0), CERR_OK);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*static_cast<uint32_t *>(value), 7u);
  free(value);
}

TEST_F(SysdbItems, ValuesThatDoNotFitTheirTypeAreRejectedAndNothingIsStored) {
  // The 16-byte buffer covers the longest length tried, so every case reads within bounds and only
  // the type and length checks can refuse it.
  const uint8_t bytes[16] = {'a', 'b', 0, 'c', 0};
  struct Case {
    uint32_t type;
    uint32_t length;
  } cases[] = {
      {SYSDB_TYPE_U32, 8}, {SYSDB_TYPE_U32, 3}, {SYSDB_TYPE_U64, 4}, {SYSDB_TYPE_U64, 16},
      {SYSDB_TYPE_STRING, 2},  // "ab" without its NUL
      {SYSDB_TYPE_STRING, 5},  // "ab\0c\0": a NUL inside
      {SYSDB_TYPE_STRING, 0}, {0, 4}, {4, 4},
  };
  // Each case must be refused and leave no item named bad. U32 needs exactly 4 bytes and U64
  // exactly 8. A string must be non-empty and end in its only NUL. Types 0 and 4 are refused
  // outright.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " length " << c.length);
    EXPECT_EQ(sysdb_item_set(h(), "bad", c.type, bytes, c.length, SYSDB_SET_CREATE), CERR_INVALID_ARGUMENT);
    EXPECT_FALSE(exists("bad"));
  }
}

TEST_F(SysdbItems, GetRejectsAnotherTypeThanExpected) {
  ASSERT_EQ(imatest::set_u32(h(), "n", 7), CERR_OK);
  imatest::Read r = read_item(h(), "n", SYSDB_TYPE_STRING);
  EXPECT_EQ(r.status, CERR_TYPE_MISMATCH);
  EXPECT_TRUE(r.value.empty());

  void *value = &r;  // must be cleared, never left dangling
  uint32_t length = 99;
  uint32_t type = SYSDB_TYPE_U64;
  // Here the expected type comes in through the type pointer (U64 against a stored U32), and the
  // mismatch must still reset both outputs.
  EXPECT_EQ(sysdb_item_get(h(), "n", &type, &value, &length, 0), CERR_TYPE_MISMATCH);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(SysdbItems, SetReplacesValueAndTypeAndCreatesOnlyWhenAsked) {
  const uint32_t v = 5;
  // Flags 0 means update only: for a missing item, set returns CERR_NOT_FOUND and creates nothing.
  EXPECT_EQ(sysdb_item_set(h(), "x", SYSDB_TYPE_U32, &v, sizeof v, 0), CERR_NOT_FOUND);
  EXPECT_FALSE(exists("x"));
  ASSERT_EQ(imatest::set_u32(h(), "x", 1), CERR_OK);
  EXPECT_EQ(sysdb_item_set(h(), "x", SYSDB_TYPE_U32, &v, sizeof v, 0), CERR_OK);
  EXPECT_EQ(read_item(h(), "x", SYSDB_TYPE_U32).value, imatest::bytes_of(&v, sizeof v));
  // Setting an existing item with another type replaces the type too, from U32 to STRING here.
  ASSERT_EQ(imatest::set_text(h(), "x", "now text"), CERR_OK);
  imatest::Read r = read_item(h(), "x");
  EXPECT_EQ(r.type, SYSDB_TYPE_STRING);
  EXPECT_EQ(r.value, imatest::text_bytes("now text"));
}

TEST_F(SysdbItems, MissingItemsAreNotFound) {
  EXPECT_EQ(read_item(h(), "nothing").status, CERR_NOT_FOUND);
  EXPECT_EQ(sysdb_item_delete(h(), "nothing", 0), CERR_NOT_FOUND);
  // A trailing slash names a subtree, and deleting an empty subtree is also CERR_NOT_FOUND.
  EXPECT_EQ(sysdb_item_delete(h(), "nothing/", 0), CERR_NOT_FOUND);
}

TEST_F(SysdbItems, DeleteRemovesOneItem) {
  ASSERT_EQ(imatest::set_u32(h(), "a", 1), CERR_OK);
  ASSERT_EQ(imatest::set_u32(h(), "a/b", 2), CERR_OK);
  // A path without a trailing slash deletes that item alone, and a child such as a/b survives.
  EXPECT_EQ(sysdb_item_delete(h(), "a", 0), CERR_OK);
  EXPECT_FALSE(exists("a"));
  EXPECT_TRUE(exists("a/b"));
}

// A subtree is exactly what lies below its path: neither the item named
// like the subtree nor a sibling that merely shares the prefix, even when
// the prefix holds characters that are wildcards elsewhere.
TEST_F(SysdbItems, SubtreeDeleteRemovesOnlyWhatIsBelow) {
  struct Case {
    const char *subtree;
    std::vector<const char *> below;
    std::vector<const char *> kept;
  } cases[] = {
      {"n/lc1/", {"n/lc1/x", "n/lc1/blocks/b/y"}, {"n/lc1", "n/lc10/x", "n/lc1x", "n/lc0/x", "n/lc2/x"}},
      {"p%/", {"p%/x"}, {"pX/x", "p%%/x", "pa/x"}},
      {"q_/", {"q_/y/z"}, {"qY/y", "qq/y"}},
      {"r\\/", {"r\\/z"}, {"rr/z", "r/z"}},
      {"s*/", {"s*/a"}, {"sa/a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subtree);
    // Items below and kept items are all created before the delete, so a match that is too broad
    // would remove a kept item; e.g. in the first case n/lc10/x and n/lc1x begin with n/lc1 and
    // must survive.
    for (const char *p : c.below) ASSERT_EQ(imatest::set_u32(h(), p, 1), CERR_OK) << p;
    for (const char *p : c.kept) ASSERT_EQ(imatest::set_u32(h(), p, 1), CERR_OK) << p;
    EXPECT_EQ(sysdb_item_delete(h(), c.subtree, 0), CERR_OK);
    for (const char *p : c.below) EXPECT_FALSE(exists(p)) << p;
    for (const char *p : c.kept) EXPECT_TRUE(exists(p)) << p;
    // A second delete of the now empty subtree returns CERR_NOT_FOUND, just as for a subtree that
    // never held anything.
    EXPECT_EQ(sysdb_item_delete(h(), c.subtree, 0), CERR_NOT_FOUND);
  }
}

TEST_F(SysdbItems, PathsWithQuotesAndSqlAreStoredAsPlainText) {
  const std::string paths[] = {
      "n'; DROP TABLE items; --/x",
      "n\"quoted\"/x' OR '1'='1",
      "n/x'); DELETE FROM items WHERE ('1'='1",
  };
  // witness is set first, so a path run as SQL that dropped the table or deleted rows would show
  // up as witness going missing.
  ASSERT_EQ(imatest::set_u32(h(), "witness", 1), CERR_OK);
  for (const std::string &p : paths) {
    SCOPED_TRACE(p);
    ASSERT_EQ(imatest::set_text(h(), p, p), CERR_OK);
    imatest::Read r = read_item(h(), p, SYSDB_TYPE_STRING);
    EXPECT_EQ(r.status, CERR_OK);
    EXPECT_EQ(r.value, imatest::text_bytes(p));
    std::optional<imatest::RawItem> raw = imatest::raw_item("/oper/test/" + p);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->value, imatest::text_bytes(p));
  }
  EXPECT_TRUE(exists("witness"));
  // The exact row count is witness plus one row per path, so no row was added or removed beyond
  // these.
  EXPECT_EQ(imatest::raw_item_count(), 1 + static_cast<int64_t>(std::size(paths)));
  // A subtree delete whose prefix holds quotes must match only that path's items and leave witness
  // in place.
  EXPECT_EQ(sysdb_item_delete(h(), "n'; DROP TABLE items; --/", 0), CERR_OK);
  EXPECT_TRUE(exists("witness"));
}

TEST_F(SysdbItems, MalformedPathsAndArgumentsAreRejected) {
  const uint32_t v = 1;
  void *value = nullptr;
  // Item paths must be non-empty and relative, with no empty, . or .. segment and no trailing
  // slash, and get refuses them the same way set does.
  for (const char *p : {"", "/abs", "a//b", "a/./b", "a/../b", "..", ".", "a/", "a//"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(sysdb_item_set(h(), p, SYSDB_TYPE_U32, &v, sizeof v, SYSDB_SET_CREATE), CERR_INVALID_ARGUMENT);
    EXPECT_EQ(sysdb_item_get(h(), p, nullptr, &value, nullptr, 0), CERR_INVALID_ARGUMENT);
  }
  // For delete a trailing slash is allowed, since it names a subtree, but the part before it must
  // be a well-formed path; an empty path or / alone is refused.
  for (const char *p : {"", "/", "/abs/", "a//", "../", "a/../"}) {
    EXPECT_EQ(sysdb_item_delete(h(), p, 0), CERR_INVALID_ARGUMENT) << p;
  }
  // None of the refused calls may have written a row.
  EXPECT_EQ(imatest::raw_item_count(), 0);

  // A null handle, path or value is refused. Flag 2 on set and flag 1 on get or delete are refused
  // as unknown.
  EXPECT_EQ(sysdb_item_set(nullptr, "a", SYSDB_TYPE_U32, &v, sizeof v, 1), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_set(h(), nullptr, SYSDB_TYPE_U32, &v, sizeof v, 1), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_set(h(), "a", SYSDB_TYPE_U32, nullptr, sizeof v, 1), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_set(h(), "a", SYSDB_TYPE_U32, &v, sizeof v, 2), CERR_INVALID_ARGUMENT);
  // get needs somewhere to put the copy: a null value pointer is refused, even though type and
  // length may be null.
  EXPECT_EQ(sysdb_item_get(h(), "a", nullptr, nullptr, nullptr, 0), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_get(h(), "a", nullptr, &value, nullptr, 1), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_get(nullptr, "a", nullptr, &value, nullptr, 0), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_delete(h(), "a", 1), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_delete(nullptr, "a", 0), CERR_INVALID_ARGUMENT);
  // Unbinding a null handle returns CERR_OK and does nothing else.
  EXPECT_EQ(_sysdb_unbind(nullptr), CERR_OK);
}

// Three handles on one database: a trailing slash on the root changes nothing, and the root /
// reaches the same item through its full relative path.
TEST(SysdbBind, RootsWithAndWithoutTrailingSlashNameTheSameItems) {
  Bound plain("/oper/test");
  Bound slashed("/oper/test/");
  Bound top("/");
  ASSERT_EQ(plain.status(), CERR_OK);
  ASSERT_EQ(slashed.status(), CERR_OK);
  ASSERT_EQ(top.status(), CERR_OK);
  ASSERT_EQ(imatest::set_u32(plain.get(), "nodes/a", 3), CERR_OK);
  EXPECT_EQ(read_item(slashed.get(), "nodes/a").status, CERR_OK);
  EXPECT_EQ(read_item(top.get(), "oper/test/nodes/a").status, CERR_OK);
  EXPECT_TRUE(imatest::raw_item("/oper/test/nodes/a").has_value());
}

TEST(SysdbBind, MalformedRootsAndFlagsAreRejected) {
  for (const char *root : {"", "rel/ative", "/a//b", "/a/../b", "/./", "//"}) {
    // h starts out non-null so the test can see bind clear it on failure.
    sysdb_handle_t h = reinterpret_cast<sysdb_handle_t>(&root);
    EXPECT_EQ(_sysdb_bind(&h, root, 0), CERR_INVALID_ARGUMENT) << root;
    EXPECT_EQ(h, nullptr);
  }
  sysdb_handle_t h = nullptr;
  EXPECT_EQ(_sysdb_bind(&h, nullptr, 0), CERR_INVALID_ARGUMENT);
  // bind takes no flags, so any nonzero value is refused.
  EXPECT_EQ(_sysdb_bind(&h, "/a", 1), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(_sysdb_bind(nullptr, "/a", 0), CERR_INVALID_ARGUMENT);
}

// Operations in a batch return what they would alone, and a failed one
// takes nothing of the others with it; ending the batch, or releasing the
// handle with it still open, keeps what was written.
TEST_F(SysdbItems, BatchKeepsEveryWriteThatSucceeded) {
  const uint32_t one = 1;
  ASSERT_EQ(sysdb_batch_begin(h()), CERR_OK);
  // Batches do not nest: a second begin is refused while the first is open.
  EXPECT_EQ(sysdb_batch_begin(h()), CERR_INVALID_ARGUMENT) << "no batch inside a batch";
  EXPECT_EQ(sysdb_item_set(h(), "batch/a", SYSDB_TYPE_U32, &one, sizeof one, SYSDB_SET_CREATE), CERR_OK);
  // Failures inside the batch (a 3-byte U32, an update of a missing item) return the same status
  // they would alone.
  EXPECT_EQ(sysdb_item_set(h(), "batch/bad", SYSDB_TYPE_U32, &one, 3, SYSDB_SET_CREATE), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_item_set(h(), "batch/missing", SYSDB_TYPE_U32, &one, sizeof one, 0), CERR_NOT_FOUND);
  EXPECT_EQ(sysdb_item_set(h(), "batch/b", SYSDB_TYPE_U32, &one, sizeof one, SYSDB_SET_CREATE), CERR_OK);
  EXPECT_EQ(sysdb_batch_end(h()), CERR_OK);
  // Ending a batch when none is open still returns CERR_OK.
  EXPECT_EQ(sysdb_batch_end(h()), CERR_OK) << "no batch open";
  EXPECT_TRUE(exists("batch/a"));
  EXPECT_TRUE(exists("batch/b"));
  EXPECT_FALSE(exists("batch/bad"));

  {
    // This handle is released with its batch still open, and batch/c must still exist after the
    // scope ends.
    Bound other;
    ASSERT_EQ(sysdb_batch_begin(other.get()), CERR_OK);
    EXPECT_EQ(sysdb_item_set(other.get(), "batch/c", SYSDB_TYPE_U32, &one, sizeof one, SYSDB_SET_CREATE), CERR_OK);
  }
  EXPECT_TRUE(exists("batch/c"));
  // batch begin and end refuse a null handle like the other calls.
  EXPECT_EQ(sysdb_batch_begin(nullptr), CERR_INVALID_ARGUMENT);
  EXPECT_EQ(sysdb_batch_end(nullptr), CERR_INVALID_ARGUMENT);
}

// A connection reuses its statements from one operation to the next: none
// may keep a read (of an item found, missing or refused) open across them,
// or its next read would see the database as it was then.
TEST_F(SysdbItems, ReadsOfOneConnectionSeeEveryWriteOfAnother) {
  const auto u32 = [](uint32_t v) { return imatest::bytes_of(&v, sizeof v); };
  Bound other;
  ASSERT_EQ(other.status(), CERR_OK);
  ASSERT_EQ(imatest::set_u32(h(), "seen/x", 1), CERR_OK);
  // In each round, other reads an item that exists, one that is missing and one of the wrong type,
  // and then h writes. If any of those reads kept its statement open, the next round would see the
  // old value, e.g. 1 instead of 2.
  for (uint32_t round = 2; round <= 4; ++round) {
    EXPECT_EQ(read_item(other.get(), "seen/x").value, u32(round - 1));
    EXPECT_EQ(read_item(other.get(), "seen/missing").status, CERR_NOT_FOUND);
    EXPECT_NE(read_item(other.get(), "seen/x", SYSDB_TYPE_STRING).status, CERR_OK);
    ASSERT_EQ(imatest::set_u32(h(), "seen/x", round), CERR_OK) << "a read left open would hold the writer off";
    ASSERT_EQ(imatest::set_u32(h(), "seen/missing-then-there", round), CERR_OK);
  }
  // After the last round, other must see both the updated value and the item created after it had
  // read that item as missing.
  EXPECT_EQ(read_item(other.get(), "seen/x").value, u32(4));
  EXPECT_EQ(read_item(other.get(), "seen/missing-then-there").status, CERR_OK);
}

}  // namespace
