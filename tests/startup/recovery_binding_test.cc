// Rebuilding the kernel block hash table from the cached chunks stores a
// chunk's chain hash only where the chunk stands: a sound kernel block
// copied into another chunk's place writes no entry of its own number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/kernel_blocks.h"

namespace {

using imatest::Bytes;

bool is_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(RecoveryBinding, HashOfAMovedBlockIsNotRecorded) {
  imatest::DiagSession diag;
  imatest::TestCache cache;
  cache.add(4);
  const std::string path = cache.block_path(0);
  std::vector<Bytes> records = imatest::read_records(path);
  // Chunk 2's place holds kernel block 4 (its own record, renumbered to chunk 2).
  imatest::SignedBlock block4 = imatest::unpack_block(imatest::block_data_of(records[3]));
  ASSERT_TRUE(block4 && block4->block && block4->block->has_hash);
  const Bytes block4_hash(block4->block->hash.data, block4->block->hash.data + block4->block->hash.len);
  records[1] = imatest::with_block_data(records[1], imatest::block_data_of(records[3]));
  records.pop_back();
  imatest::write_records(path, records);

  std::memset(cache.meta().kernel_block_hash, 0, sizeof cache.meta().kernel_block_hash);
  recreate_shm_from_cache(&imacache::g_meta);

  EXPECT_FALSE(is_zero(*imacache::kernel_block_hash(cache.meta(), 1)));
  EXPECT_FALSE(is_zero(*imacache::kernel_block_hash(cache.meta(), 3)));
  EXPECT_TRUE(is_zero(*imacache::kernel_block_hash(cache.meta(), 2))) << "the place's own hash is not there";
  EXPECT_TRUE(is_zero(*imacache::kernel_block_hash(cache.meta(), 4))) << "nor is the moved block's";
  const std::string line = "recreate_shm_from_cache(): chunk 2 holds kernel block 4, hash not recorded";
  EXPECT_EQ(imatest::trace_matching(line).size(), 1u);
}

}  // namespace
