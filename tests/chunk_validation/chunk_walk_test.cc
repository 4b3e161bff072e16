// The chunk chain walk: every cached chunk whose successor is cached is
// compared with the hash that successor carries. Damage is made where only
// the chain can see it (the block digest fixed up after the change).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "chunk_walk_fixture.h"
#include "store/validation.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tolva/sysdb.h"

namespace imatest {

void ChainTest::SetUp() {
  write_file("/etc/tolva/platform/node_name", std::string(kNodeName) + "\n");
  write_file("/pkg/lib/libsysdb.so", "");
  cache_.emplace();
}

std::vector<std::string> ChainTest::messages_with(const std::string &text) {
  syslog_.settle();
  std::vector<std::string> out;
  for (const std::string &m : syslog_.messages()) {
    if (m.find(text) != std::string::npos) out.push_back(m);
  }
  return out;
}

std::optional<uint32_t> ChainTest::corrupted_start_event(uint32_t event) {
  sysdb_handle_t handle = nullptr;
  if (_sysdb_bind(&handle, "/oper/attestation/gl/ima-cache-data/", 0) != 0) return std::nullopt;
  const std::string path =
      "nodes/" + std::string(kNodeName) + "/corrupted_start_events/" + std::to_string(event) + "/start_event";
  uint32_t type = 0, length = 0;
  void *value = nullptr;
  std::optional<uint32_t> out;
  if (sysdb_item_get(handle, path.c_str(), &type, &value, &length, 0) == 0 && length == sizeof(uint32_t)) {
    uint32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    out = v;
  }
  free(value);
  _sysdb_unbind(handle);
  return out;
}

namespace {

std::string range(uint32_t seq) {
  return std::to_string((seq - 1) * 1000 + 1) + " - " + std::to_string(seq * 1000);
}

// The record of chunk `seq` in cache block file `path`: [offset, end).
std::pair<uint32_t, uint32_t> record_of(const std::string &path, uint32_t seq) {
  const std::vector<uint32_t> offsets = record_offsets(path);
  const uint32_t index = (seq - 1) % 100;
  const uint32_t at = offsets.at(index);
  return {at, at + 4 + record_length_at(path, at)};
}

void flip_byte(const std::string &path, uint32_t at) {
  make_mutable(path);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(at);
  char c = 0;
  file.get(c);
  file.seekp(at);
  file.put(static_cast<char>(c ^ 0x5A));
  ASSERT_TRUE(file.good());
}

// Changes one byte of chunk `seq`'s kernel block so that it still unpacks
// (a byte of the chain hash the block carries), then fixes the block
// digest: only the chain can tell.
void alter_chunk(TestCache &cache, uint32_t seq) {
  const std::string path = cache.block_path(static_cast<int>((seq - 1) / 100));
  Digest carried{};
  {
    const imacache::MetaReadGuard hold;
    std::memcpy(carried.data(), cache.meta().kernel_block_hash[seq - 1], carried.size());
  }
  const auto [begin, end] = record_of(path, seq);
  const Bytes bytes = read_bytes(path);
  const auto found = std::search(bytes.begin() + begin, bytes.begin() + end, carried.begin(), carried.end());
  ASSERT_NE(found, bytes.begin() + end) << "chunk " << seq << " carries its hash";
  flip_byte(path, static_cast<uint32_t>(found - bytes.begin()) + 5);
  fix_block_digest(path);
}

// Makes chunk `seq`'s record undecodable, the block digest fixed up.
void break_chunk(TestCache &cache, uint32_t seq) {
  const std::string path = cache.block_path(static_cast<int>((seq - 1) / 100));
  flip_byte(path, record_of(path, seq).first + 4);
  fix_block_digest(path);
}

TEST_F(ChainTest, OneChunkChecksNothing) {
  cache_->add(1);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  EXPECT_TRUE(trace_matching("validate_all_chunks(): Valid Chunk").empty());
  EXPECT_TRUE(trace_matching("corrupted chunk").empty());
  EXPECT_TRUE(messages_with("IMA_DISK_CORRUPT_CHUNK").empty());
}

TEST_F(ChainTest, IntactCacheChecksAllButTheLastChunk) {
  cache_->add(5);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  EXPECT_EQ(trace_matching("validate_all_chunks(): Valid Chunk").size(), 4u);
  EXPECT_TRUE(messages_with("IMA_DISK_CORRUPT_CHUNK").empty());
}

TEST_F(ChainTest, AlteredChunkIsReportedWithItsOwnEvents) {
  cache_->add(5);
  alter_chunk(*cache_, 3);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  const auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Corrupted events: 2001 - 3000"), std::string::npos) << raised[0];
  EXPECT_EQ(trace_matching("validate_all_chunks(): ERROR: corrupted chunk found").size(), 1u);
  EXPECT_EQ(trace_matching("validate_all_chunks(): Valid Chunk").size(), 3u);
  EXPECT_EQ(corrupted_start_event(2001), 2001u);
  EXPECT_FALSE(corrupted_start_event(3001).has_value());
  EXPECT_TRUE(messages_with("IMA_DISK_CORRUPT_BLOCK").empty()) << "the block digest was fixed up";
}

TEST_F(ChainTest, AlteredFirstAndLastChunks) {
  cache_->add(5);
  alter_chunk(*cache_, 1);
  alter_chunk(*cache_, 5);  // nothing follows it: it cannot be checked
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  const auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Corrupted events: 1 - 1000"), std::string::npos) << raised[0];
  EXPECT_EQ(corrupted_start_event(1), 1u);
}

TEST_F(ChainTest, UnreadableChunkIsReportedAndTheWalkGoesOn) {
  cache_->add(5);
  break_chunk(*cache_, 3);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  const auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Corrupted events: " + range(3)), std::string::npos) << raised[0];
  // Chunk 2 is still checked against the hash chunk 3 should carry, chunk 4
  // against chunk 5's.
  EXPECT_EQ(trace_matching("validate_all_chunks(): Valid Chunk").size(), 3u);
}

TEST_F(ChainTest, UnreadableFirstChunkIsReported) {
  cache_->add(5);
  break_chunk(*cache_, 1);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  const auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Corrupted events: 1 - 1000"), std::string::npos) << raised[0];
  EXPECT_EQ(trace_matching("validate_all_chunks(): Valid Chunk").size(), 3u);
}

struct DeletedCase {
  const char *name;
  int deleted_block;
  std::vector<uint32_t> altered;
  size_t valid;  // chunks compared and found valid
};

void PrintTo(const DeletedCase &c, std::ostream *os) { *os << c.name; }

class DeletedBlockTest : public ChainTest, public testing::WithParamInterface<DeletedCase> {};

TEST_P(DeletedBlockTest, NoChunkIsReportedFalsely) {
  const DeletedCase &c = GetParam();
  cache_->add(250);  // blocks 0 and 1 full, block 2 holds 50
  imacache::remove_block(cache_->block_path(c.deleted_block).c_str());
  for (uint32_t seq : c.altered) alter_chunk(*cache_, seq);

  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  {
    const imacache::MetaReadGuard hold;
    ASSERT_EQ(cache_->meta().deleted_block_count, 1);
    ASSERT_EQ(cache_->meta().deleted_blocks[0], c.deleted_block);
  }
  const auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), c.altered.size());
  for (size_t i = 0; i < c.altered.size(); ++i) {
    EXPECT_NE(raised[i].find("Corrupted events: " + range(c.altered[i])), std::string::npos) << raised[i];
    EXPECT_EQ(corrupted_start_event((c.altered[i] - 1) * 1000 + 1), (c.altered[i] - 1) * 1000 + 1);
  }
  EXPECT_EQ(trace_matching("validate_all_chunks(): Valid Chunk").size(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    ChunkWalk, DeletedBlockTest,
    testing::Values(
        // Chunk 100 has no cached successor; 101 to 200 are gone.
        DeletedCase{"middle_and_altered", 1, {210}, 99 + 48},
        // The walk starts at chunk 101.
        DeletedCase{"first_and_altered", 0, {150}, 149 - 1}),
    [](const testing::TestParamInfo<DeletedCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(ChainTest, NeedsTheMetaBlock) {
  cache_.reset();
  EXPECT_EQ(imacache::validate_all_chunks(), -1);
}

}  // namespace
}  // namespace imatest
