// The chunk chain walk: every cached chunk whose successor is cached is
// compared with the hash that successor carries. Damage is made where only
// the chain can see it (the block digest fixed up after the change).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "block_codec.h"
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

std::vector<std::string> ChainTest::messages_with(const std::string &text) { return syslog_.settled_with(text); }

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
  const Bytes record = read_part(path, begin, end - begin);
  const auto found = std::search(record.begin(), record.end(), carried.begin(), carried.end());
  ASSERT_NE(found, record.end()) << "chunk " << seq << " carries its hash";
  flip_byte(path, begin + static_cast<uint32_t>(found - record.begin()) + 5);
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

TEST_F(ChainTest, DeletedBlocksCauseNoFalseReports) {
  cache_->add(230);  // blocks 0 and 1 full, block 2 holds 30
  alter_chunk(*cache_, 210);

  // Block 1 gone: chunk 100 has no cached successor; 201 follows it.
  imacache::remove_block(cache_->block_path(1).c_str());
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  {
    const imacache::MetaReadGuard hold;
    ASSERT_EQ(cache_->meta().deleted_block_count, 1);
    ASSERT_EQ(cache_->meta().deleted_blocks[0], 1);
  }
  auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Corrupted events: 209001 - 210000"), std::string::npos) << raised[0];
  EXPECT_EQ(corrupted_start_event(209001), 209001u);
  EXPECT_EQ(trace_matching("validate_all_chunks(): Valid Chunk").size(), 99u + 28u);
  EXPECT_EQ(trace_matching("validate_all_chunks(): chunk 100 not checked").size(), 1u);

  // Block 0 gone as well: the walk starts at chunk 201.
  imacache::remove_block(cache_->block_path(0).c_str());
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  {
    const imacache::MetaReadGuard hold;
    ASSERT_EQ(cache_->meta().deleted_block_count, 2);
  }
  raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_NE(raised[1].find("Corrupted events: 209001 - 210000"), std::string::npos) << raised[1];
  EXPECT_EQ(trace_matching("validate_all_chunks(): Valid Chunk").size(), 99u + 28u + 28u);
}

// Records taken out, moved or swapped inside a block whose header and
// digest were then fixed up: the start events show the holes, each reported
// with the events missing where they stood.
TEST_F(ChainTest, RecordsOutOfTheirPlaceLeaveReportedHoles) {
  cache_->add(6);
  const std::string path = cache_->block_path(0);
  const std::vector<Bytes> records = read_records(path);  // chunks 1 to 6
  struct Row {
    const char *name;
    std::vector<size_t> order;  // of the records as written
    std::vector<std::string> ranges;
  };
  const Row rows[] = {
      {"cut", {0, 1, 3, 4, 5}, {range(3)}},
      {"two cut", {0, 3, 4, 5}, {"1001 - 3000"}},
      {"first cut", {1, 2, 3, 4, 5}, {range(1)}},
      {"moved to the end", {0, 1, 3, 4, 5, 2}, {range(3)}},
      {"swapped", {0, 1, 3, 2, 4, 5}, {range(3), range(4)}},
      {"last cut", {0, 1, 2, 3, 4}, {range(6)}},
  };
  size_t seen = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Bytes> reordered;
    for (const size_t index : row.order) reordered.push_back(records[index]);
    write_records(path, reordered);
    EXPECT_EQ(imacache::validate_all_chunks(), 0);
    const auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
    ASSERT_EQ(raised.size(), seen + row.ranges.size());
    for (size_t i = 0; i < row.ranges.size(); ++i) {
      EXPECT_NE(raised[seen + i].find("Corrupted events: " + row.ranges[i]), std::string::npos) << raised[seen + i];
    }
    seen = raised.size();
    EXPECT_TRUE(messages_with("IMA_DISK_CORRUPT_BLOCK").empty()) << "the block digest was fixed up";
  }
  EXPECT_EQ(corrupted_start_event(2001), 2001u);
  EXPECT_EQ(corrupted_start_event(3001), 3001u);
}

// A kernel block that is sound but stands in another block's place, and
// one whose bytes are not the kernel's packing of what it holds: each is
// reported with its chunk's events, once.
TEST_F(ChainTest, ChunkBoundToAnotherBlockOrFormIsReported) {
  cache_->add(5);
  const std::string path = cache_->block_path(0);
  std::vector<Bytes> records = read_records(path);
  const Bytes original = block_data_of(records[1]);
  SignedBlock message = unpack_block(original);
  ASSERT_TRUE(message && message->block);
  message->block->block_number = 7;
  records[1] = with_block_data(records[1], pack_signed(*message));
  write_records(path, records);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  auto raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Corrupted events: " + range(2)), std::string::npos) << raised[0];
  EXPECT_EQ(trace_matching("validate_all_chunks(): chunk 2 holds kernel block 7").size(), 1u);

  records[1] = with_block_data(records[1], kernelsim::altered_form(original, kernelsim::FormAlteration::long_varint));
  write_records(path, records);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  raised = messages_with("IMA_DISK_CORRUPT_CHUNK");
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_NE(raised[1].find("Corrupted events: " + range(2)), std::string::npos) << raised[1];
  EXPECT_EQ(trace_matching("validate_all_chunks(): chunk 2 is not in the kernel's packed form").size(), 1u);
}

TEST_F(ChainTest, NeedsTheMetaBlock) {
  cache_.reset();
  EXPECT_EQ(imacache::validate_all_chunks(), -1);
}

}  // namespace
}  // namespace imatest
