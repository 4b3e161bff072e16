// Appends after a drain process died in the middle of one: the block files
// are ahead of the meta block, or a block's creation stopped short. The
// next append must neither store a chunk twice nor refuse to go on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "store_support.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

Digest stored_hash(const ima_cache_meta &meta, uint32_t seq) {
  Digest d;
  std::memcpy(d.data(), meta.kernel_block_hash[seq - 1], d.size());
  return d;
}

class AppendRecovery : public StoreTest {};

// The append of chunk 3 wrote record, header and digest and died before
// counting it: the meta block still ends at chunk 2.
TEST_F(AppendRecovery, ChunkOnDiskButNotCountedIsCountedNotStoredAgain) {
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(append_chunk(seq), 1);
  const block_header written = header_of(block_file(0));
  const int64_t size_before = file_size(block_file(0));
  set_position(meta(), 0, 2);
  meta().blocks[0].event_count = 2000;
  std::memset(meta().kernel_block_hash[2], 0, 32);

  EXPECT_EQ(append_chunk(3), 1);
  const block_header after = header_of(block_file(0));
  EXPECT_EQ(after.used_size, written.used_size);  // not written a second time
  EXPECT_EQ(after.event_count, 3000u);
  EXPECT_EQ(after.last_chunk_seq, 3u);
  EXPECT_EQ(file_size(block_file(0)), size_before);
  EXPECT_EQ(meta().last_recorded_block, 3u);
  EXPECT_EQ(meta().last_recorded_event, 3000u);
  EXPECT_EQ(meta().blocks[0].event_count, 3000u);
  EXPECT_EQ(stored_hash(meta(), 3), chain_hash(3));
  EXPECT_EQ(imatest::trace_matching("found written but not counted").size(), 1u);

  ASSERT_EQ(append_chunk(4), 1);  // and the cache goes on behind it
  EXPECT_GT(header_of(block_file(0)).used_size, written.used_size);
  EXPECT_EQ(header_of(block_file(0)).event_count, 4000u);
}

// The uncounted chunk was the block's first: its table entry starts too.
TEST_F(AppendRecovery, UncountedFirstChunkStartsTheBlockEntry) {
  ASSERT_EQ(append_chunk(1), 1);
  const uint32_t used = header_of(block_file(0)).used_size;
  set_position(meta(), 0, 0);
  meta().blocks[0] = {};
  EXPECT_EQ(append_chunk(1), 1);
  EXPECT_EQ(meta().blocks[0].start_event, 1u);
  EXPECT_EQ(meta().blocks[0].event_count, 1000u);
  EXPECT_EQ(header_of(block_file(0)).used_size, used);
}

// More than the one chunk an interrupted append can leave uncounted: the
// meta block and the block disagree beyond repair here, nothing is written.
TEST_F(AppendRecovery, BlockFurtherAheadThanOneChunkIsRefused) {
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(append_chunk(seq), 1);
  set_position(meta(), 0, 1);
  const block_header before = header_of(block_file(0));
  EXPECT_EQ(append_chunk(2), -1);
  EXPECT_EQ(header_of(block_file(0)).used_size, before.used_size);
  EXPECT_EQ(meta().last_recorded_block, 1u);
}

// The drain died after creating block 1's file and before reserving it
// (0 bytes), or in the first bytes of its fill: the next append makes the
// block again instead of failing on its header for ever.
TEST_F(AppendRecovery, BlockWhoseCreationStoppedShortIsMadeAgain) {
  write_block({.block = 0, .chunks = 100, .closed = true});
  for (const size_t length : {size_t{0}, size_t{79}}) {
    SCOPED_TRACE(length);
    set_position(meta(), 1, 0);
    meta().blocks[1] = {};
    meta().cache_size = 0;
    imatest::write_file(block_file(1), std::string(length, '\0'), 0600);
    EXPECT_EQ(append_chunk(101), 1);
    const block_header made = header_of(block_file(1));
    EXPECT_EQ(made.event_count, 1000u);
    EXPECT_EQ(made.start_event, 100001u);
    EXPECT_EQ(file_size(block_file(1)), imacache::CACHE_BLOCK_FILE_SIZE);
    EXPECT_EQ(meta().last_recorded_block, 101u);
    EXPECT_EQ(meta().deleted_block_count, 0);
    EXPECT_EQ(meta().cache_size, imacache::CACHE_BLOCK_FILE_SIZE + static_cast<uint64_t>(file_size(block_file(0))));
    std::remove(block_file(1).c_str());
  }
}

}  // namespace
}  // namespace storetest
