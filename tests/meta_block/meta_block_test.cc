// The meta block's bytes: what a fresh block holds, and that every field
// lands exactly on its offsets, little-endian, touching nothing else.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "cache/meta_block.h"
#include "support/shared_meta.h"

// Defined in the C translation unit, so sizeof and offsetof are also taken by a C compiler.
extern "C" size_t c_meta_size(void);
extern "C" size_t c_cache_size_offset(void);

namespace {

using imacache::block_entry;
using imacache::kernel_block_hash;

// 1, 2, 3, ... `count` bytes: the little-endian image of the test values.
std::vector<uint8_t> counting(size_t count, uint8_t first = 1) {
  // The bytes are first, first+1, and so on. This matches the little-endian image of kU32 and kU64
  // and the 1..20 bytes that fill_entry writes.
  std::vector<uint8_t> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Stored little-endian, kU64 lays down bytes 01..08 and kU32 lays down bytes 01..04, which is
// counting(8) and counting(4).
constexpr uint64_t kU64 = 0x0807060504030201;  // bytes 01..08
constexpr uint32_t kU32 = 0x04030201;          // bytes 01..04

class MetaBlockTest : public ::testing::Test {
 protected:
  // meta is a reference into the shared mapping, and shm.bytes() views the same memory. A write
  // through meta is therefore seen in bytes() and in the file.
  imatest::SharedMeta shm;
  ima_cache_meta &meta = shm.meta();
};

// meta_size comes last, when the build is complete: until then a block
// under construction never passes for a finished one.
TEST_F(MetaBlockTest, FreshBlockIsZeroExceptSetIdThenItsSizeMarksItComplete) {
  // Filling with 0xA5 first exposes any byte that initialise_meta_block leaves unwritten.
  std::memset(&meta, 0xA5, sizeof meta);
  imacache::initialise_meta_block(meta, 0x01020304);
  EXPECT_EQ(meta.meta_size, 0u);
  meta.meta_size = IMA_CACHE_META_SIZE;

  struct stat st {};
  ASSERT_EQ(stat(IMA_CACHE_META_PATH, &st), 0);
  // The file is exactly IMA_CACHE_META_SIZE bytes.
  EXPECT_EQ(st.st_size, 644782);

  const std::span<const uint8_t> bytes = shm.bytes();
  ASSERT_EQ(bytes.size(), 644782u);
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 8);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0xAE, 0xD6, 0x09, 0x00}))
      << "sem_id, then meta_size 644782 = 0x0009D6AE, little-endian";
  EXPECT_TRUE(std::all_of(bytes.begin() + 8, bytes.end(), [](uint8_t b) { return b == 0; }));
}

struct FieldCase {
  const char *field;
  size_t offset;
  std::vector<uint8_t> image;  // the bytes the write must leave there
  std::function<void(ima_cache_meta &)> write;
};

void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.field; }

class FieldLayout : public MetaBlockTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldLayout, WriteTouchesExactlyItsBytes) {
  const FieldCase &c = GetParam();
  // Every byte starts at zero and a single field is written. The whole block is then compared with
  // an image that is zero apart from that field's bytes, so any overlap, padding or stray write
  // shows up as the first differing offset.
  std::memset(&meta, 0, sizeof meta);
  c.write(meta);

  std::vector<uint8_t> expected(IMA_CACHE_META_SIZE, 0);
  // Keeps the copy inside the expected image.
  ASSERT_LE(c.offset + c.image.size(), expected.size());
  std::copy(c.image.begin(), c.image.end(), expected.begin() + static_cast<ptrdiff_t>(c.offset));
  const std::span<const uint8_t> bytes = shm.bytes();
  const auto [got, want] = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
  EXPECT_EQ(got, bytes.end()) << c.field << ": first differing byte at offset " << (got - bytes.begin());
}

void fill_entry(ima_cache_block_entry *e) {
  // The 20-byte entry is packed, with fields at entry offsets 0, 8 and 12, so a full fill reads
  // 01..14 in hex. Each ASSERT here returns only from this helper.
  ASSERT_NE(e, nullptr);
  e->start_event = kU64;                  // entry bytes 1..8
  e->duplicate_count = 0x0c0b0a09;        // 9..12
  e->event_count = 0x14131211100f0e0dull;  // 13..20
}

void fill_hash(ima_cache_meta &m, uint32_t n) {
  // Kernel blocks are numbered from 1, and out-of-range numbers give an empty optional.
  auto hash = kernel_block_hash(m, n);
  ASSERT_TRUE(hash.has_value());
  std::iota(hash->begin(), hash->end(), uint8_t{1});
}

// The fields are packed with no padding, so a one-byte cur_write_block at 520 puts the next u32 at
// 521. Entry n sits at 537+20n, so entry 199 is at 4517 and the table ends at 4537. Hash n sits at
// 4573+32(n-1), so hash 20000 is at 644541. After the hashes come deleted_blocks at 644573, the
// count at 644773 and cache_size at 644774..644781, ending at the block size of 644782.
INSTANTIATE_TEST_SUITE_P(
    MetaBlock, FieldLayout,
    ::testing::Values(
        FieldCase{"sem_id", 0, counting(4), [](ima_cache_meta &m) { m.sem_id = kU32; }},
        FieldCase{"meta_size", 4, counting(4), [](ima_cache_meta &m) { m.meta_size = kU32; }},
        FieldCase{"cache_dir", 8, std::vector<uint8_t>(512, 'd'),
                  [](ima_cache_meta &m) { std::memset(m.cache_dir, 'd', sizeof m.cache_dir); }},
        FieldCase{"cur_write_block", 520, {199}, [](ima_cache_meta &m) { m.cur_write_block = 199; }},
        FieldCase{"last_recorded_block", 521, counting(4), [](ima_cache_meta &m) { m.last_recorded_block = kU32; }},
        FieldCase{"last_recorded_event", 525, counting(8), [](ima_cache_meta &m) { m.last_recorded_event = kU64; }},
        FieldCase{"total_dup_events", 533, counting(4), [](ima_cache_meta &m) { m.total_dup_events = kU32; }},
        FieldCase{"block entry 0", 537, counting(20), [](ima_cache_meta &m) { fill_entry(block_entry(m, 0)); }},
        FieldCase{"block entry 1", 557, counting(20), [](ima_cache_meta &m) { fill_entry(block_entry(m, 1)); }},
        FieldCase{"block entry 199", 4517, counting(20), [](ima_cache_meta &m) { fill_entry(block_entry(m, 199)); }},
        FieldCase{"cron_avg_time", 4537, counting(8), [](ima_cache_meta &m) { m.cron_avg_time = kU64; }},
        FieldCase{"cron_total_events", 4545, counting(4), [](ima_cache_meta &m) { m.cron_total_events = kU32; }},
        FieldCase{"cron_runs", 4549, counting(8), [](ima_cache_meta &m) { m.cron_runs = kU64; }},
        FieldCase{"cron_fail", 4557, counting(4), [](ima_cache_meta &m) { m.cron_fail = kU32; }},
        FieldCase{"cron_success", 4561, counting(4), [](ima_cache_meta &m) { m.cron_success = kU32; }},
        FieldCase{"cron_without_update", 4565, counting(4), [](ima_cache_meta &m) { m.cron_without_update = kU32; }},
        FieldCase{"cron_total_time", 4569, counting(4), [](ima_cache_meta &m) { m.cron_total_time = kU32; }},
        FieldCase{"hash of kernel block 1", 4573, counting(32), [](ima_cache_meta &m) { fill_hash(m, 1); }},
        FieldCase{"hash of kernel block 2", 4605, counting(32), [](ima_cache_meta &m) { fill_hash(m, 2); }},
        FieldCase{"hash of kernel block 20000", 644541, counting(32), [](ima_cache_meta &m) { fill_hash(m, 20000); }},
        FieldCase{"deleted_blocks", 644573, counting(200),
                  [](ima_cache_meta &m) { std::iota(std::begin(m.deleted_blocks), std::end(m.deleted_blocks), 1); }},
        FieldCase{"deleted_block_count", 644773, {200}, [](ima_cache_meta &m) { m.deleted_block_count = 200; }},
        FieldCase{"cache_size", 644774, counting(8), [](ima_cache_meta &m) { m.cache_size = kU64; }}),
    [](const ::testing::TestParamInfo<FieldCase> &param) {
      std::string name = param.param.field;
      auto odd = [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); };
      // GoogleTest parameter names may hold only letters, digits and underscores, so "block entry
      // 0" becomes "block_entry_0".
      std::replace_if(name.begin(), name.end(), odd, '_');
      return name;
    });

TEST_F(MetaBlockTest, AccessorsRefuseNumbersOutsideTheTables) {
  // Valid entries are 0..199 and hashes 1..20000. Kernel block 20000 maps to row 19999.
  EXPECT_EQ(block_entry(meta, 199), &meta.blocks[199]);
  EXPECT_EQ(block_entry(meta, 200), nullptr);
  EXPECT_EQ(block_entry(meta, 255), nullptr);
  EXPECT_FALSE(kernel_block_hash(meta, 0).has_value());
  EXPECT_FALSE(kernel_block_hash(meta, 20001).has_value());
  EXPECT_EQ(kernel_block_hash(meta, 20000)->data(), &meta.kernel_block_hash[19999][0]);
}

TEST_F(MetaBlockTest, DeletedListIsBoundedByItsCountAndTheTable) {
  meta.deleted_blocks[0] = 7;
  meta.deleted_blocks[1] = 3;
  meta.deleted_block_count = 2;
  EXPECT_EQ(std::vector<uint8_t>(imacache::deleted_blocks(meta).begin(), imacache::deleted_blocks(meta).end()),
            (std::vector<uint8_t>{7, 3}));
  // With a corrupt count, the view is still clamped to the 200-entry table.
  meta.deleted_block_count = 255;  // corrupt: more than the table holds
  EXPECT_EQ(imacache::deleted_blocks(meta).size(), 200u);
}

TEST_F(MetaBlockTest, CacheDirStopsAtItsNulOrTheFieldEnd) {
  std::strcpy(meta.cache_dir, "/harddisk:/ima/ima_cache_node-1-5");
  EXPECT_EQ(imacache::cache_dir(meta), "/harddisk:/ima/ima_cache_node-1-5");
  std::memset(meta.cache_dir, 'x', sizeof meta.cache_dir);  // no NUL at all
  // Without a NUL, the result is the full 512-byte field and no read goes past it.
  EXPECT_EQ(imacache::cache_dir(meta).size(), 512u);
}

TEST(MetaBlockHeader, CAndCxxAgreeOnTheLayout) {
  EXPECT_EQ(c_meta_size(), sizeof(ima_cache_meta));
  EXPECT_EQ(c_cache_size_offset(), offsetof(ima_cache_meta, cache_size));
}

}  // namespace
