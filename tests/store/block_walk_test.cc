// validate_all_blocks: the walk over every block number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "store_support.h"
#include "support/gate.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

using Entries = std::vector<uint8_t>;

Entries deleted_list(const ima_cache_meta &meta) {
  // Copies the deleted list into a vector so gtest can compare and print it.
  const auto list = imacache::deleted_blocks(meta);
  return {list.begin(), list.end()};
}

// Matches all three fields of a block entry at once.
bool entry_is(const ima_cache_block_entry &e, uint64_t start, uint32_t dup, uint64_t count) {
  return e.start_event == start && e.duplicate_count == dup && e.event_count == count;
}

class BlockWalk : public StoreTest {};

TEST_F(BlockWalk, EmptyCacheResetsToBlockZeroQuietly) {
  EXPECT_EQ(validate_all_blocks(), 1);
  EXPECT_EQ(meta().cur_write_block, 0);
  EXPECT_EQ(meta().last_recorded_block, 0u);
  EXPECT_EQ(meta().last_recorded_event, 0u);
  EXPECT_EQ(meta().deleted_block_count, 0);
  EXPECT_EQ(meta().cache_size, 0u);
  // Every number is looked at; only the current one is missing.
  const std::vector<std::string> walk_lines = imatest::trace_matching("validate_all_blocks(): ");
  // 201 lines: one "Block not found" for each of the numbers 0 to 199, plus the reset line right
  // after block 0. An empty cache sends no syslog messages.
  ASSERT_EQ(walk_lines.size(), 201u);
  EXPECT_EQ(walk_lines[0], "validate_all_blocks(): Block not found " + block_file(0));
  EXPECT_EQ(walk_lines[1], "validate_all_blocks(): Block is missing, resetting current write block to this 0");
  EXPECT_EQ(walk_lines[200], "validate_all_blocks(): Block not found " + block_file(199));
  EXPECT_EQ(syslog().settle(), 0u);
}

// Block 1 has an entry but no file (lost), block 3 is current with a broken digest, and block 5 is
// valid but lies above the current block.
TEST_F(BlockWalk, LostCorruptAndUnexpectedBlocksAroundTheCurrentOne) {
  enable_statistics();
  const block_header b0 = write_block({.block = 0, .chunks = 100, .duplicate_count = 4, .closed = true});
  const block_header b2 = write_block({.block = 2, .chunks = 100, .closed = true});
  block_header b3 = write_block({.block = 3, .chunks = 2});
  b3.block_hash[0] ^= 0xFF;  // its digest was not rewritten
  put_header(block_file(3), b3);
  write_block({.block = 5, .chunks = 1});  // valid, but above the current block
  set_position(meta(), 3, 2);
  meta().blocks[1] = {100001, 0, 100000};
  meta().blocks[3] = {300001, 2, 2000};
  meta().blocks[5] = {500001, 0, 1000};
  meta().total_dup_events = 6;
  meta().cache_size = 3 * 60000 + imacache::CACHE_BLOCK_FILE_SIZE;

  ASSERT_EQ(validate_all_blocks(), 1);

  EXPECT_TRUE(entry_is(meta().blocks[0], b0.start_event, 4, 100000));
  EXPECT_TRUE(entry_is(meta().blocks[2], b2.start_event, 0, 100000));
  // Each dropped block's entry is cleared, but only lost block 1 goes on the deleted list: corrupt
  // current block 3 and unexpected block 5 are removed outright.
  for (int b : {1, 3, 5}) EXPECT_TRUE(entry_is(meta().blocks[b], 0, 0, 0)) << b;
  EXPECT_EQ(deleted_list(meta()), Entries{1});
  EXPECT_EQ(oper_text("blocks/ima-cache-1/block_exist"), "FALSE");
  EXPECT_TRUE(exists(block_file(0)));
  EXPECT_TRUE(exists(block_file(2)));
  EXPECT_FALSE(exists(block_file(3)));
  EXPECT_FALSE(exists(block_file(5)));
  EXPECT_EQ(meta().cur_write_block, 3);
  EXPECT_EQ(meta().last_recorded_block, 300u);
  EXPECT_EQ(meta().last_recorded_event, 300000u);
  // What the files the walk left take, recounted once it removed some.
  const auto left = static_cast<uint64_t>(file_size(block_file(0)) + file_size(block_file(2)));
  // cache_size is recounted from the two files left, not reduced from its preset. total_dup_events
  // falls from 6 to 4, block 0's own duplicates.
  EXPECT_EQ(meta().cache_size, left);
  EXPECT_EQ(meta().total_dup_events, 4u);

  EXPECT_TRUE(syslog().wait_for("IMA_DISK_LOST_BLOCK: IMA disk block is missing. Run time integrity of the system "
                                "cannot be determined : " + block_file(1)));
  EXPECT_TRUE(syslog().wait_for("IMA_DISK_CORRUPT_BLOCK"));
  syslog().settle();
  EXPECT_EQ(messages_with(syslog(), "IMA_DISK_CORRUPT_BLOCK").size(), 1u);
  EXPECT_EQ(messages_with(syslog(), block_file(3)).size(), 1u);
  EXPECT_EQ(imatest::trace_matching("Found unexpected block"),
            std::vector<std::string>{"validate_all_blocks(): Found unexpected block " + block_file(5) + ", deleting"});
  EXPECT_EQ(imatest::trace_matching("resetting current write block").size(), 1u);  // block 1 only

  // The same damage again: the same list (block 3 is now simply missing).
  ASSERT_EQ(validate_all_blocks(), 1);
  EXPECT_EQ(deleted_list(meta()), Entries{1});
  EXPECT_EQ(meta().last_recorded_event, 300000u);
  EXPECT_EQ(meta().cache_size, left);
}

// A past block with a changed version is listed and its entry cleared, yet the file stays. It is
// reported as corrupt, not lost, and gets no block_exist statistic.
TEST_F(BlockWalk, CorruptPastBlockStaysOnDiskWithoutTheLabel) {
  enable_statistics();
  write_block({.block = 0, .chunks = 100, .closed = true});
  block_header b1 = write_block({.block = 1, .chunks = 100, .closed = true});
  b1.version = 0x00030000;
  put_header(block_file(1), b1);
  write_block({.block = 2, .chunks = 3});
  set_position(meta(), 2, 3);
  meta().blocks[1] = {100001, 0, 100000};

  ASSERT_EQ(validate_all_blocks(), 1);
  EXPECT_EQ(deleted_list(meta()), Entries{1});
  EXPECT_TRUE(entry_is(meta().blocks[1], 0, 0, 0));
  // Block 2's entry is rebuilt from its header; 203000 is blocks 0 and 1 (200000) plus block 2's
  // 3000.
  EXPECT_TRUE(entry_is(meta().blocks[2], 200001, 0, 3000));
  EXPECT_TRUE(exists(block_file(1)));
  EXPECT_EQ(oper_text("blocks/ima-cache-1/block_exist"), std::nullopt);
  EXPECT_TRUE(syslog().wait_for("IMA_DISK_CORRUPT_BLOCK"));
  EXPECT_TRUE(messages_with(syslog(), "IMA_DISK_LOST_BLOCK").empty());
  EXPECT_EQ(meta().last_recorded_event, 203000u);
}

TEST_F(BlockWalk, WalkThatDropsNothingLeavesAnOlderList) {
  write_block({.block = 0, .chunks = 5});
  set_position(meta(), 0, 5);
  // A walk that drops no block leaves this list from an earlier walk untouched.
  meta().deleted_blocks[0] = 7;
  meta().deleted_blocks[1] = 9;
  meta().deleted_block_count = 2;
  ASSERT_EQ(validate_all_blocks(), 1);
  EXPECT_EQ(deleted_list(meta()), (Entries{7, 9}));
  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 0, 5000));
  EXPECT_EQ(meta().last_recorded_event, 5000u);
}

TEST_F(BlockWalk, UnreadableHeaderLeavesTheBlockAsItWas) {
  // Five bytes cannot hold the 80-byte header, so the walk returns -1 and leaves both the file and
  // its entry as they were.
  imatest::write_file(block_file(0), "short", 0600);
  set_position(meta(), 0, 5);
  meta().blocks[0] = {1, 0, 5000};
  EXPECT_EQ(validate_all_blocks(), -1);
  EXPECT_EQ(imatest::trace_matching("Unable to determine state"),
            std::vector<std::string>{"validate_all_blocks(): Unable to determine state of the block " + block_file(0)});
  EXPECT_TRUE(exists(block_file(0)));
  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 0, 5000));
  EXPECT_EQ(meta().last_recorded_event, 5000u);
}

// What must stay untouched when a walk may not run.
struct Damage {
  // Holds a current block with a broken digest and an unexpected block 4. A walk that runs removes
  // both, so finding them still there shows that no walk ran.
  explicit Damage(ima_cache_meta &m) : meta(m) {
    block_header b0 = write_block({.block = 0, .chunks = 5});
    b0.block_hash[3] ^= 1;
    put_header(block_file(0), b0);
    write_block({.block = 4, .chunks = 1});
    set_position(meta, 0, 5);
    meta.blocks[0] = {1, 0, 5000};
  }
  void expect_untouched() const {
    EXPECT_TRUE(exists(block_file(0)));
    EXPECT_TRUE(exists(block_file(4)));
    EXPECT_EQ(meta.last_recorded_event, 5000u);
    EXPECT_TRUE(entry_is(meta.blocks[0], 1, 0, 5000));
  }
  ima_cache_meta &meta;
};

TEST_F(BlockWalk, SkippedWhileAnotherProcessHoldsTheCacheWriteLock) {
  Damage damage(meta());
  release_cache_write_lock();
  imatest::Gate locked, done;
  imatest::Child drain([&] {
    imacache::CacheWriteLock lock;
    if (!lock.owns()) return 1;
    locked.open();
    return done.wait() ? 0 : 2;
  });
  ASSERT_TRUE(locked.wait());

  // While the child holds the lock, the walk returns -1 and logs only the skip line; it never
  // waits for the lock.
  EXPECT_EQ(validate_all_blocks(), -1);
  damage.expect_untouched();
  EXPECT_EQ(imatest::trace_matching("validate_all_blocks(): "),
            std::vector<std::string>{
                "validate_all_blocks(): cache write lock held by another process, block validation skipped"});
  done.open();
  ASSERT_EQ(drain.wait(), 0);

  // Once free, the walk takes the lock itself, and gives it back.
  EXPECT_EQ(validate_all_blocks(), 1);
  EXPECT_FALSE(exists(block_file(0)));
  EXPECT_FALSE(exists(block_file(4)));
  EXPECT_EQ(meta().last_recorded_event, 0u);
  // The walk let go of the lock it took, so a fresh CacheWriteLock can own it.
  EXPECT_FALSE(imacache::cache_write_lock_held());
  imacache::CacheWriteLock again;
  EXPECT_TRUE(again.owns());
}

TEST_F(BlockWalk, NoCacheDirectoryOrNoMetaBlockChangesNothing) {
  Damage damage(meta());
  // Three cases return -1 untouched: an empty cache_dir, a cache_dir with no terminating zero, and
  // no mapped meta block.
  std::memset(meta().cache_dir, 0, sizeof meta().cache_dir);
  EXPECT_EQ(validate_all_blocks(), -1);
  damage.expect_untouched();
  EXPECT_FALSE(imatest::trace_matching("no cache directory, block validation skipped").empty());

  std::memset(meta().cache_dir, 'x', sizeof meta().cache_dir);  // not terminated
  EXPECT_EQ(validate_all_blocks(), -1);
  damage.expect_untouched();

  std::strcpy(meta().cache_dir, kCacheDir);
  ima_cache_meta *mapped = imacache::g_meta;
  imacache::g_meta = nullptr;
  EXPECT_EQ(validate_all_blocks(), -1);
  // g_meta is put back before the checks, so meta() and the fixture see the mapped block again.
  imacache::g_meta = mapped;
  damage.expect_untouched();
}

}  // namespace
}  // namespace storetest
