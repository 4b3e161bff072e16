// The first link of the chain: kernel block 1's hash against the digest of
// kernel block 0's file.
#include <gtest/gtest.h>

#include <cstring>

#include "cache/cache_lock.h"
#include "chunk_walk_fixture.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "support/kernel_blocks.h"

namespace imatest {
namespace {

TEST_F(ChainTest, BootAggregateLink) {
  cache_->add(2);
  // The digest of block 0's file, as get_ima_bootaggregate_block keeps it.
  const Digest block0 = sha256(read_bytes(std::string(kernelsim::kDefaultBlockDir) + "0"));
  std::memcpy(boot_aggregate_block_hash, block0.data(), block0.size());
  validate_boot_aggregate_block_hash();
  EXPECT_TRUE(messages_with("IMA_DISK_CORRUPT_CHUNK").empty());
  EXPECT_TRUE(trace_matching("Validation of boot aggregate block failed").empty());

  boot_aggregate_block_hash[7] ^= 1;
  validate_boot_aggregate_block_hash();
  const auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Corrupted events: boot aggregate Event 0"), std::string::npos) << raised[0];
  EXPECT_EQ(trace_matching("validate_boot_aggregate_block_hash(): ERROR: Validation of boot aggregate block failed")
                .size(),
            1u);
}

}  // namespace
}  // namespace imatest
