// Appends whose record cannot be encoded or written in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "store_seams.h"
#include "store_support.h"
#include "support/sandbox.h"
#include "tolva/chunk_codec.h"

namespace storetest {
namespace {

class AppendFaults : public StoreTest {};

TEST_F(AppendFaults, ShortRecordWriteLeavesTheSlotEmptyAndNothingCounted) {
  ASSERT_EQ(append_chunk(1), 1);
  ASSERT_EQ(append_chunk(2), 1);
  const block_header before = header_of(block_file(0));
  const Bytes meta_before = meta_bytes();
  const size_t record_size = 4 + encoded_chunk(2001, chunk_data(3)).size();

  fail_write(record_size, 0, 7);  // 7 bytes reach the disk, then it is full
  EXPECT_EQ(append_chunk(3), -1);
  const std::vector<std::string> lines = imatest::trace_matching("Unable to write to fd");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("write_chunk_to_cache(): Unable to write to fd ", 0), 0u);

  const Bytes head = head_of(block_file(0), before.used_size + record_size + 64);
  EXPECT_TRUE(std::all_of(head.begin() + before.used_size, head.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(0, std::memcmp(head.data(), &before, sizeof before));  // header and digest as they were
  EXPECT_EQ(meta_bytes(), meta_before);

  ASSERT_EQ(append_chunk(3), 1);  // the next drain stores it
  EXPECT_EQ(header_of(block_file(0)).event_count, 3000u);
}

TEST_F(AppendFaults, HeaderRewriteFailureStillCountsTheStoredChunk) {
  ASSERT_EQ(append_chunk(1), 1);
  fail_write(80, 0, 30);
  EXPECT_EQ(append_chunk(2), 1);  // the record is on disk
  EXPECT_EQ(meta().last_recorded_event, 2000u);
  EXPECT_EQ(imatest::trace_matching("Unable to update block header").size(), 1u);
  const Bytes head = head_of(block_file(0), 30);
  EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));

  // The damaged block is found by the next append, which fails; the cache
  // falls back to the block's start and takes both chunks again.
  EXPECT_EQ(append_chunk(3), -1);
  EXPECT_EQ(meta().last_recorded_event, 0u);
  EXPECT_FALSE(exists(block_file(0)));
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(append_chunk(seq), 1) << seq;
}

TEST_F(AppendFaults, CodecFailureWritesNothing) {
  for (int result : {0, -1}) {
    const Bytes meta_before = meta_bytes();
    fail_encode(result);
    EXPECT_EQ(append_chunk(1), -1) << result;
    EXPECT_EQ(imatest::trace_texts().back(), "at_ima_cache_add(): Chunk encoding failed: " + std::to_string(result));
    EXPECT_FALSE(exists(block_file(0)));
    EXPECT_EQ(meta_bytes(), meta_before);
  }
}

TEST_F(AppendFaults, LargerEncodingIsMadeAgainWithTheRoomItAskedFor) {
  const Bytes data = chunk_data(1, 1000);
  claim_larger_encoding(100);
  ASSERT_EQ(append_chunk(1, data), 1);
  EXPECT_EQ(encode_capacities(), (std::vector<size_t>{1000 + 461, 1000 + 461 + 100}));
  const Bytes record = encoded_chunk(1, data);
  const Bytes head = head_of(block_file(0), 84 + record.size());
  uint32_t length = 0;
  std::memcpy(&length, head.data() + 80, 4);
  EXPECT_EQ(length, record.size());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), head.begin() + 84));
  EXPECT_EQ(header_of(block_file(0)).used_size, 84 + record.size());
}

}  // namespace
}  // namespace storetest
