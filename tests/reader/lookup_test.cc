// Turning an event into a cursor and moving the cursor across records and
// blocks, over a cache that the real append filled from simulated kernel
// blocks: blocks 0 and 1 full, block 2 (the current write block) holding 50.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "imacache/reader.h"
#include "reader/lookup.h"
#include "reader_support.h"
#include "store/block_file.h"
#include "store/validation.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace imatest {
namespace {

constexpr uint32_t kKernelBlocks = 250;

class LookupTest : public testing::Test {
 protected:
  void SetUp() override {
    cache_.emplace();
    cache_->add(kKernelBlocks);
    ASSERT_EQ(cache_->cur_write_block(), 2);
  }

  void set_deleted(const std::vector<uint8_t> &blocks) {
    const imacache::MetaWriteGuard hold;
    std::copy(blocks.begin(), blocks.end(), cache_->meta().deleted_blocks);
    cache_->meta().deleted_block_count = static_cast<uint8_t>(blocks.size());
  }

  // Kernel block number of the record under the cursor.
  static int32_t chunk_at(const TestCursor &cursor) {
    TestRecord record;
    if (imacache::read_chunk(cursor.offset, cursor.fd, record.get()) != 1) return -1;
    return content_of(record.chunk).block_number;
  }

  DiagSession diag_;
  std::optional<TestCache> cache_;
};

TEST_F(LookupTest, FindBlock) {
  const std::vector<uint32_t> block0 = record_offsets(cache_->block_path(0));
  const std::vector<uint32_t> block1 = record_offsets(cache_->block_path(1));
  ASSERT_EQ(block0.size(), 100u);
  ASSERT_EQ(block1.size(), 100u);
  // The third record of a block: past the first two and their lengths.
  const std::string path1 = cache_->block_path(1);
  ASSERT_EQ(block1[2], 80 + (4 + record_length_at(path1, 80)) + (4 + record_length_at(path1, block1[1])));

  struct Case {
    const char *name;
    uint64_t event;
    std::vector<uint8_t> deleted;
    uint8_t block;
    uint32_t offset;
    int32_t chunk;
  };
  const Case cases[] = {
      {"event 0", 0, {}, 0, 80, 1},
      {"first event", 1, {}, 0, 80, 1},
      {"last event of the first record", 1000, {}, 0, 80, 1},
      {"third record of a full block", 100001 + 2000 + 17, {}, 1, block1[2], 103},
      {"last event of a full block", 100000, {}, 0, block0[99], 100},
      {"below the first live block", 0, {0}, 1, 80, 101},
      {"inside a deleted first block", 55555, {0}, 1, 80, 101},
      {"inside a deleted middle block", 100500, {1}, 2, 80, 201},
      {"last cached event", 250000, {}, 2, record_offsets(cache_->block_path(2)).back(), 250},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_deleted(c.deleted);
    TestCursor cursor;
    ASSERT_EQ(at_ima_cache_find_block(c.event, &cursor.block, &cursor.offset, &cursor.fd), 1);
    EXPECT_EQ(cursor.block, c.block);
    EXPECT_EQ(cursor.offset, c.offset);
    EXPECT_GT(cursor.fd, 0);
    EXPECT_EQ(chunk_at(cursor), c.chunk);
  }
  set_deleted({});

  // Beyond the cache: logged, and no block holds it.
  TestCursor cursor;
  EXPECT_EQ(at_ima_cache_find_block(250001, &cursor.block, &cursor.offset, &cursor.fd), -1);
  EXPECT_EQ(trace_matching("at_ima_cache_find_block(): 250001 attempt to read beyond current cache content 250000")
                .size(),
            1u);
  EXPECT_LT(cursor.fd, 1);
  EXPECT_EQ(cursor.block, 0);
  EXPECT_EQ(cursor.offset, 0u);

  // Block 2 holds 50 records; let the table claim 80, so an event in its
  // 61st record lies past what the file holds.
  const uint32_t used2 = record_length_at(cache_->block_path(2), 36);
  {
    const imacache::MetaWriteGuard hold;
    cache_->meta().blocks[2].event_count = 80000;
    cache_->meta().last_recorded_event = 280000;
  }
  TestCursor short_block;
  ASSERT_EQ(at_ima_cache_find_block(200001 + 60000, &short_block.block, &short_block.offset, &short_block.fd), 1);
  EXPECT_EQ(short_block.block, 2);
  EXPECT_EQ(short_block.offset, used2);
  TestRecord record;
  EXPECT_EQ(imacache::read_chunk(short_block.offset, short_block.fd, record.get()), 0);

  // A block whose file holds no record yet (used_size 80): offset 80 for any
  // of its events, and the read there finds length 0.
  {
    const imacache::MetaWriteGuard hold;
    cache_->meta().cur_write_block = 3;
  }
  const int created = imacache::open_cache_block(3, O_RDWR, 1);
  ASSERT_GT(created, 0);
  close(created);
  ASSERT_EQ(record_length_at(cache_->block_path(3), 36), 80u);
  {
    const imacache::MetaWriteGuard hold;
    cache_->meta().blocks[2].event_count = 50000;
    cache_->meta().blocks[3] = {250001, 0, 1000};
    cache_->meta().last_recorded_event = 251000;
  }
  for (uint64_t event : {250001ull, 250500ull, 251000ull}) {
    SCOPED_TRACE(event);
    TestCursor empty;
    ASSERT_EQ(at_ima_cache_find_block(event, &empty.block, &empty.offset, &empty.fd), 1);
    EXPECT_EQ(empty.block, 3);
    EXPECT_EQ(empty.offset, 80u);
    const size_t before = trace_matching("read_chunk(): NO MORE DATA").size();
    EXPECT_EQ(imacache::read_chunk(empty.offset, empty.fd, record.fresh()), 0);
    EXPECT_EQ(trace_matching("read_chunk(): NO MORE DATA").size(), before + 1);
  }
}

TEST_F(LookupTest, NextBlock) {
  {
    TestCursor cursor;
    ASSERT_EQ(at_ima_cache_find_block(250000, &cursor.block, &cursor.offset, &cursor.fd), 1);
    TestRecord record;
    ASSERT_EQ(imacache::read_chunk(cursor.offset, cursor.fd, record.get()), 1);
    const uint8_t block = cursor.block;
    const uint32_t offset = cursor.offset;
    const off_t position = cursor.position();

    // Nothing more yet: the cursor is left as it came.
    EXPECT_EQ(imacache::at_ima_cache_find_next_block(&cursor.block, &cursor.offset, &cursor.fd), 0);
    EXPECT_EQ(cursor.block, block);
    EXPECT_EQ(cursor.offset, offset);
    EXPECT_EQ(cursor.position(), position);

    // The writer appends: the next step stands on the new record.
    cache_->add(1);
    ASSERT_EQ(imacache::at_ima_cache_find_next_block(&cursor.block, &cursor.offset, &cursor.fd), 1);
    EXPECT_EQ(cursor.block, block);
    EXPECT_EQ(cursor.offset, static_cast<uint32_t>(position));
    EXPECT_EQ(chunk_at(cursor), 251);
  }

  struct Case {
    std::vector<uint8_t> deleted;
    uint8_t block;
    int32_t chunk;
  };
  for (const Case &c : {Case{{}, 1, 101}, Case{{1}, 2, 201}}) {
    SCOPED_TRACE(c.chunk);
    set_deleted(c.deleted);
    TestCursor cursor;
    ASSERT_EQ(at_ima_cache_find_block(100000, &cursor.block, &cursor.offset, &cursor.fd), 1);
    TestRecord record;
    ASSERT_EQ(imacache::read_chunk(cursor.offset, cursor.fd, record.get()), 1);
    ASSERT_EQ(imacache::at_ima_cache_find_next_block(&cursor.block, &cursor.offset, &cursor.fd), 1);
    EXPECT_EQ(cursor.block, c.block);
    EXPECT_EQ(cursor.offset, 80u);
    EXPECT_GT(cursor.fd, 0);
    EXPECT_EQ(chunk_at(cursor), c.chunk);
  }
  set_deleted({});

  // Block 1's file holds no header: it cannot be opened for reading.
  imacache::remove_block(cache_->block_path(1).c_str());
  write_file(cache_->block_path(1), "", 0600);

  TestCursor cursor;
  ASSERT_EQ(at_ima_cache_find_block(100000, &cursor.block, &cursor.offset, &cursor.fd), 1);
  TestRecord record;
  ASSERT_EQ(imacache::read_chunk(cursor.offset, cursor.fd, record.get()), 1);
  const int old_fd = cursor.fd;
  const uint32_t offset = cursor.offset;
  const size_t block2_opens = trace_matching("ima-cache-2").size();
  EXPECT_EQ(imacache::at_ima_cache_find_next_block(&cursor.block, &cursor.offset, &cursor.fd), 0);
  EXPECT_EQ(trace_matching("ima-cache-2").size(), block2_opens) << "block 2 is not tried";
  EXPECT_EQ(cursor.fd, -1);
  EXPECT_EQ(fcntl(old_fd, F_GETFD), -1) << "the old descriptor is closed";
  EXPECT_EQ(cursor.block, 0);
  EXPECT_EQ(cursor.offset, offset);
  // The abandoned cursor fails every later step.
  EXPECT_EQ(imacache::at_ima_cache_find_next_block(&cursor.block, &cursor.offset, &cursor.fd), -1);
  EXPECT_FALSE(trace_matching("at_ima_cache_find_next_block(): Invalid args").empty());
}

}  // namespace
}  // namespace imatest
