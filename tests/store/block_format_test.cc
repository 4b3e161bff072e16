// The block file's name, empty header and digest.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "store/block_format.h"
#include "store_support.h"
#include "support/sandbox.h"
#include "tolva/chunk_codec.h"

namespace storetest {
namespace {

using imacache::calculate_cache_block_hash;

TEST(BlockFormat, EmptyHeaderHoldsVersionUsedSizeAndStartTime) {
  const block_header h = imacache::empty_block_header(1700000123);
  EXPECT_EQ(h.version, 0x00020000u);
  EXPECT_EQ(h.used_size, 80u);
  EXPECT_EQ(h.start_time, 1700000123);
  EXPECT_EQ(digest_in(h), Digest{});
  EXPECT_EQ(h.start_event, 0u);
  EXPECT_EQ(h.last_chunk_seq, 0u);
  EXPECT_EQ(h.event_count, 0u);
  EXPECT_EQ(h.end_time, 0);
  EXPECT_EQ(h.duplicate_count, 0u);
}

TEST(BlockFormat, PathsCarryTheNumberWithoutLeadingZerosAndAreNeverCut) {
  std::array<char, imacache::kPathSize> path{};
  EXPECT_TRUE(imacache::format_block_path(path, "/harddisk:/ima/c", 0));
  EXPECT_STREQ(path.data(), "/harddisk:/ima/c/ima-cache-0");
  EXPECT_TRUE(imacache::format_block_path(path, "/harddisk:/ima/c", 199));
  EXPECT_STREQ(path.data(), "/harddisk:/ima/c/ima-cache-199");

  // A cut path would name another file: the one that does not fit is refused.
  const std::string fits(imacache::kPathSize - 1 - std::strlen("/ima-cache-7"), 'd');
  EXPECT_TRUE(imacache::format_block_path(path, fits.c_str(), 7));
  EXPECT_EQ(std::strlen(path.data()), imacache::kPathSize - 1);
  EXPECT_FALSE(imacache::format_block_path(path, fits.c_str(), 17));
  EXPECT_STREQ(path.data(), "");
}

// The bound readers put on a record length is the widest record the codec
// makes of the largest kernel block.
TEST(BlockFormat, LargestChunkRecordIsTheCodecsWidestForTheLargestKernelBlock) {
  Bytes block(imacache::kLargestKernelBlock, 0xA5);
  IMACacheChunk record{};
  record.start_event = -1;
  record.caller_value = UINT64_MAX;
  record.dup_name_count = UINT32_MAX;
  record.block_data.len = block.size();
  record.block_data.data = block.data();
  record.present = 0xFF;
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, nullptr, 0, nullptr, nullptr, 0),
            static_cast<int>(imacache::kLargestChunkRecord));
}

class BlockDigest : public StoreTest {};

TEST_F(BlockDigest, CoversTheBytesFrom32ToUsedSizeAsFarAsTheFileGoes) {
  const std::string path = std::string(kCacheDir) + "/digest";
  Bytes bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  imatest::write_file(path, std::string(bytes.begin(), bytes.end()), 0600);

  struct Case {
    uint32_t used_size;
    size_t end;  // the file bytes the digest must cover: [32, end)
  };
  const Case cases[] = {
      {80, 80},         // an empty block: the 48 header bytes after the digest
      {4096 + 32, 4128},  // exactly one read piece
      {9000, 9000},     // several pieces, the last one partial
      {20000, 10000},   // a file shorter than used_size is digested as far as it goes
      {32, 32},         // nothing at all
      {0, 32},
  };
  for (const Case &c : cases) {
    uint8_t digest[32];
    ASSERT_EQ(calculate_cache_block_hash(path.c_str(), c.used_size, digest), 1) << c.used_size;
    const Digest want = imatest::sha256(std::span(bytes).subspan(32, c.end - 32));
    EXPECT_EQ(0, std::memcmp(digest, want.data(), 32)) << c.used_size;
  }
}

TEST_F(BlockDigest, MissingFileFailsWithItsLogLine) {
  const std::string path = block_file(4);
  uint8_t digest[32];
  EXPECT_EQ(calculate_cache_block_hash(path.c_str(), 80, digest), -1);
  EXPECT_EQ(imatest::trace_matching("for hash calc"),
            std::vector<std::string>{"calculate_cache_block_hash(): Failed to open " + path + " for hash calc"});
}

}  // namespace
}  // namespace storetest
