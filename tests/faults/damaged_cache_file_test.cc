// Cache block files damaged on disk: cut short, grown, a wrong header
// version, a record length that lies. The cache holds a complete block 0
// (chunks 1-100, whose kernel blocks the kernel has freed) and a current
// block 1 (chunks 101-103, still held by the kernel). Each row is validated
// as a later process's start-up does, then drained and read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "imacache/kernel.h"
#include "store/block_format.h"
#include "store/validation.h"
#include "support/cache/test_cache.h"

namespace faulttest {
namespace {


std::string path_of(int block) { return std::string(imatest::kTestCacheDir) + "/ima-cache-" + std::to_string(block); }

void write_at(const std::string &path, off_t offset, const void *bytes, size_t size) {
  imatest::make_mutable(path);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size));
  close(fd);
}

void resize(const std::string &path, off_t size) {
  imatest::make_mutable(path);
  ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
}

off_t size_of(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  const off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
  if (fd >= 0) close(fd);
  return size;
}

uint32_t used_size(int block) {
  return imatest::record_length_at(path_of(block), offsetof(imacache::block_header, used_size));
}

void set_version(int block, uint32_t version) {
  write_at(path_of(block), offsetof(imacache::block_header, version), &version, sizeof version);
}

// Record `index` (from 0) of `block` claims `length` bytes; with `sealed`
// the block digest is made to match, as when the damage came before it.
void set_record_length(int block, size_t index, uint32_t length, bool sealed) {
  const std::vector<uint32_t> offsets = imatest::record_offsets(path_of(block));
  ASSERT_LT(index, offsets.size());
  write_at(path_of(block), offsets[index], &length, sizeof length);
  if (sealed) imatest::fix_block_digest(path_of(block));
}

std::string corrupt_block(int block) {
  return "MGBL-2-IMA_DISK_CORRUPT_BLOCK: Runtime integrity measurement is corrupt. Run time integrity of the "
         "system cannot be determined : " +
         path_of(block);
}
std::string corrupt_events(const char *range) {
  return std::string(
             "MGBL-2-IMA_DISK_CORRUPT_CHUNK: Runtime integrity measurement is corrupt. Run time integrity of the "
             "system cannot be determined. Corrupted events: ") +
         range;
}

struct DamageRow {
  const char *name;
  std::function<void()> damage;
  std::vector<std::string> messages;  // raised by the validation
  int damaged_block;
  bool file_kept;                     // the damaged block's file after validation
  uint64_t last_event;                // last_recorded_event after validation
  uint8_t deleted_blocks;             // deleted_block_count after validation
  const char *served;                 // the chunks the cache serves after the next drain
  uint64_t event;                     // a read opened at this event then
  ReadBack read;
};

const DamageRow kRows[] = {
    // A past block cannot be fetched again: it is listed as deleted and kept
    // for inspection; readers pass over it to the next live block.
    {"past block cut short", [] { resize(path_of(0), used_size(0) / 2); }, {corrupt_block(0)}, 0, true, 103000, 1,
     "101-103", 1, {1, 101}},
    {"past block of another version", [] { set_version(0, 0x00010000); }, {corrupt_block(0)}, 0, true, 103000, 1,
     "101-103", 50001, {1, 101}},
    // Bytes beyond used_size are not the block's: it stays good.
    {"past block grown", [] { resize(path_of(0), used_size(0) + 4096); }, {}, 0, true, 103000, 0, "1-103", 100000,
     {1, 100}},
    // The current block is dropped and its chunks drained again from the
    // kernel: nothing is lost.
    {"current block cut short", [] { resize(path_of(1), imatest::record_offsets(path_of(1))[1] + 100); },
     {corrupt_block(1)}, 1, false, 100000, 0, "1-103", 102001, {1, 103}},
    {"current block of another version", [] { set_version(1, 0x00030000); }, {corrupt_block(1)}, 1, false, 100000, 0,
     "1-103", 100001, {1, 101}},
    {"current block grown", [] { resize(path_of(1), imacache::CACHE_BLOCK_FILE_SIZE + 4096); }, {}, 1, true, 103000,
     0, "1-103", 102001, {1, 103}},
    {"record length beyond the file", [] { set_record_length(1, 1, 0x7FFFFFF0u, false); }, {corrupt_block(1)}, 1,
     false, 100000, 0, "1-103", 101001, {1, 102}},
    // Damage the digest does not see: the record reader refuses the length
    // and moves past the used part, the walk reports every chunk of the
    // block that no reader reaches, and a read opened behind the damage
    // holds no chunk.
    {"record length beyond the file, digest matching", [] { set_record_length(1, 1, 0x7FFFFFF0u, true); },
     {corrupt_events("101001 - 103000")}, 1, true, 103000, 0, "1-101 -1", 102001, {1, -1}},
    {"record length zero in a past block, digest matching", [] { set_record_length(0, 49, 0, true); },
     {corrupt_events("49001 - 100000")}, 0, true, 103000, 0, "1-49 -1 101-103", 60001, {1, -1}},
};

// The cache as the drain left it, to put back before each row.
struct Snapshot {
  imatest::Bytes block0, block1, meta;
};

void put_file(const std::string &path, const imatest::Bytes &bytes, off_t size) {
  if (access(path.c_str(), F_OK) == 0) {
    imatest::make_mutable(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// One cache for all rows: filling a block takes a hundred appends, each
// digesting the block again.
TEST(DamagedCacheFile, ValidatedDrainedAndRead) {
  FaultFixture f(false);
  f.cache().add(100);
  f.cache().add(3);
  ASSERT_EQ(f.cache().cur_write_block(), 1u);
  ASSERT_EQ(f.served(), "1-103");
  Snapshot saved{imatest::read_part(path_of(0)), imatest::read_part(path_of(1), 0, used_size(1)), {}};
  saved.meta.assign(reinterpret_cast<const uint8_t *>(&f.meta()),
                    reinterpret_cast<const uint8_t *>(&f.meta()) + sizeof(ima_cache_meta));

  for (const DamageRow &row : kRows) {
    SCOPED_TRACE(row.name);
    put_file(path_of(0), saved.block0, static_cast<off_t>(saved.block0.size()));
    put_file(path_of(1), saved.block1, imacache::CACHE_BLOCK_FILE_SIZE);
    std::memcpy(&f.meta(), saved.meta.data(), saved.meta.size());
    f.mark_messages();
    row.damage();

    EXPECT_EQ(imacache::validate_all_chunks(), 0);
    EXPECT_EQ(f.messages(), row.messages);
    EXPECT_EQ(size_of(path_of(row.damaged_block)) >= 0, row.file_kept);
    EXPECT_EQ(f.last_recorded_event(), row.last_event);
    EXPECT_EQ(f.meta().deleted_block_count, row.deleted_blocks);
    EXPECT_TRUE(f.locks_free());

    EXPECT_EQ(ima_cache_read_job(0), 0u);
    EXPECT_EQ(f.last_recorded_event(), 103000u);
    EXPECT_EQ(f.served(), row.served);
    EXPECT_EQ(f.read_at(row.event), row.read);
    EXPECT_TRUE(f.locks_free());
  }
}

}  // namespace
}  // namespace faulttest
