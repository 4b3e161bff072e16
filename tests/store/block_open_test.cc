// open_cache_block: creating a block, and opening an existing one checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "cache/cache_lock.h"
#include "store/block_file.h"
#include "store_support.h"
#include "support/gate.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

using imacache::CACHE_BLOCK_FILE_SIZE;
using imacache::open_cache_block;

// A descriptor the test closes.
struct Opened {
  explicit Opened(int descriptor) : fd(descriptor) {}
  // Closes only descriptors above zero, so a failed open's -1 is never passed to close; copying is
  // deleted below so one descriptor is never closed twice.
  ~Opened() {
    if (fd > 0) close(fd);
  }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  int fd;
};

bool all_zero(const std::string &path, off_t offset, size_t size) {
  // The buffer starts as 0xFF so bytes that were never read cannot pass as zero. A short read past
  // the file's end, or a failed open, makes n differ from size and gives false.
  std::vector<uint8_t> bytes(size, 0xFF);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = pread(fd, bytes.data(), size, offset);
  close(fd);
  return n == static_cast<ssize_t>(size) && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

class OpenBlock : public StoreTest {};

// Block 2 is created with create set. cache_size starts at 1000 but must end at exactly one file
// size, so the size is recounted from the files rather than added to the old value.
TEST_F(OpenBlock, CreatesAReservedZeroFilledBlockWithAnEmptyHeader) {
  meta().cur_write_block = 2;
  meta().cache_size = 1000;
  const int64_t before = time(nullptr);
  Opened block(open_cache_block(2, O_RDWR, 1));
  const int64_t after = time(nullptr);
  ASSERT_GE(block.fd, 1);
  EXPECT_EQ(lseek(block.fd, 0, SEEK_CUR), 0);

  const std::string path = block_file(2);
  EXPECT_EQ(file_size(path), CACHE_BLOCK_FILE_SIZE);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const block_header h = header_of(path);
  EXPECT_EQ(digest_in(h), Digest{});
  EXPECT_EQ(h.version, 0x00020000u);
  EXPECT_EQ(h.used_size, 80u);
  EXPECT_GE(h.start_time, before);
  EXPECT_LE(h.start_time, after);
  EXPECT_EQ(h.start_event, 0u);
  EXPECT_EQ(h.last_chunk_seq, 0u);
  EXPECT_EQ(h.event_count, 0u);
  EXPECT_EQ(h.end_time, 0);
  EXPECT_EQ(h.duplicate_count, 0u);
  // The first mebibyte after the 80-byte header and the file's last 4096 bytes are both checked,
  // so the whole reserved length is zero-filled and not merely sparse at its start.
  EXPECT_TRUE(all_zero(path, 80, 1 << 20));
  EXPECT_TRUE(all_zero(path, CACHE_BLOCK_FILE_SIZE - 4096, 4096));
  EXPECT_EQ(meta().cache_size, CACHE_BLOCK_FILE_SIZE) << "what the block files take";
}

TEST_F(OpenBlock, OpensAValidBlockAtOffsetZeroAndChangesNothing) {
  write_block({.block = 0, .chunks = 100, .closed = true});
  const block_header b1 = write_block({.block = 1, .chunks = 4});
  set_position(meta(), 1, 4);
  meta().cache_size = 5;
  for (int block : {0, 1}) {
    // create is the block number itself, so block 0 is opened with create off and block 1 with it
    // on. Neither run may rewrite a header or touch cache_size.
    Opened opened(open_cache_block(block, O_RDONLY, block));  // create allowed or not: the file is there
    ASSERT_GE(opened.fd, 1) << block;
    EXPECT_EQ(lseek(opened.fd, 0, SEEK_CUR), 0);
  }
  EXPECT_EQ(header_of(block_file(1)).used_size, b1.used_size);
  EXPECT_EQ(meta().cache_size, 5u);
  // 104000 is 100 chunks of block 0 plus 4 of block 1 at 1000 events a chunk; a valid open leaves
  // the position where it was.
  EXPECT_EQ(meta().last_recorded_event, 104000u);
  EXPECT_TRUE(imatest::trace_matching("Found invalid block").empty());
}

// The current block's digest is broken, so opening it fails. The file is deleted and the recorded
// position falls back to 0, as if the block had never been written.
TEST_F(OpenBlock, InvalidCurrentBlockFailsAndIsDrainedAgain) {
  block_header b0 = write_block({.block = 0, .chunks = 7});
  b0.block_hash[0] ^= 1;
  put_header(block_file(0), b0);
  set_position(meta(), 0, 7);
  meta().blocks[0] = {1, 0, 7000};

  EXPECT_EQ(open_cache_block(0, O_RDWR, 1), -1);
  EXPECT_EQ(imatest::trace_matching("Found invalid block"),
            std::vector<std::string>{"open_cache_block(): Found invalid block " + block_file(0)});
  EXPECT_FALSE(exists(block_file(0)));
  EXPECT_EQ(meta().last_recorded_event, 0u);
  EXPECT_EQ(meta().last_recorded_block, 0u);
}

// A past block whose event_count no longer matches its digest is kept on disk and listed as
// deleted. 101000 still counts its 100 chunks plus block 1's single chunk.
TEST_F(OpenBlock, InvalidPastBlockFailsAndIsListed) {
  block_header b0 = write_block({.block = 0, .chunks = 100, .closed = true});
  b0.event_count = 99000;  // no longer what the digest covers
  put_header(block_file(0), b0);
  write_block({.block = 1, .chunks = 1});
  set_position(meta(), 1, 1);
  EXPECT_EQ(open_cache_block(0, O_RDONLY, 0), -1);
  EXPECT_TRUE(exists(block_file(0)));
  ASSERT_EQ(meta().deleted_block_count, 1);
  EXPECT_EQ(meta().deleted_blocks[0], 0);
  EXPECT_EQ(meta().last_recorded_event, 101000u);
}

TEST_F(OpenBlock, UnreadableHeaderFailsAndChangesNothing) {
  // 79 bytes is one short of the 80-byte header, so the header cannot be read. Open fails before
  // any walk and leaves the file and the position alone.
  imatest::write_file(block_file(0), std::string(79, 'x'), 0600);
  set_position(meta(), 0, 3);
  EXPECT_EQ(open_cache_block(0, O_RDWR, 1), -1);
  EXPECT_EQ(imatest::trace_matching("Failed to read block header"),
            std::vector<std::string>{"open_cache_block(): Failed to read block header " + block_file(0)});
  EXPECT_TRUE(exists(block_file(0)));
  EXPECT_EQ(meta().last_recorded_event, 3000u);
  EXPECT_TRUE(imatest::trace_matching("validate_all_blocks").empty());
}

TEST_F(OpenBlock, MissingBlockRunsTheWalkOnlyWhenItOughtToExist) {
  write_block({.block = 0, .chunks = 100, .closed = true});
  write_block({.block = 2, .chunks = 1});
  set_position(meta(), 2, 1);

  // Block 3 lies above current block 2, so its absence is expected and starts no walk. Block 1
  // lies below, so it ought to exist, and the walk lists it.
  EXPECT_EQ(open_cache_block(3, O_RDONLY, 0), -1);  // not there yet: nothing to repair
  EXPECT_TRUE(imatest::trace_matching("validate_all_blocks").empty());

  EXPECT_EQ(open_cache_block(1, O_RDONLY, 0), -1);
  ASSERT_EQ(meta().deleted_block_count, 1);
  EXPECT_EQ(meta().deleted_blocks[0], 1);
  EXPECT_FALSE(exists(block_file(1)));  // never created without `create`
}

TEST_F(OpenBlock, CurrentBlockIsOpenedUncheckedOnlyOutsideTheDrain) {
  // Block 1 as an append leaves it between its record write and its digest write.
  write_block({.block = 0, .chunks = 100, .closed = true});
  block_header b1 = write_block({.block = 1, .chunks = 2});
  // used_size is raised by 10 without a new digest, the state an append leaves between its two
  // writes.
  b1.used_size += 10;
  put_header(block_file(1), b1);
  set_position(meta(), 1, 2);
  // The lock is released so the child process can take it and act as the drain.
  release_cache_write_lock();

  imatest::Gate locked, done;
  imatest::Child drain([&] {
    imacache::CacheWriteLock lock;
    if (!lock.owns()) return 1;
    locked.open();
    return done.wait() ? 0 : 2;
  });
  // Opening waits until the child holds the lock; otherwise the reader could itself be in the
  // drain and run the digest check.
  ASSERT_TRUE(locked.wait());
  {
    Opened reader(open_cache_block(1, O_RDONLY, 0));
    EXPECT_GE(reader.fd, 1);
  }
  EXPECT_EQ(imatest::trace_matching("without its digest check"),
            std::vector<std::string>{"open_cache_block(): Current write block " + block_file(1) +
                                     " opened without its digest check"});
  EXPECT_TRUE(imatest::trace_matching("Entered for BLOCKK").empty());
  EXPECT_TRUE(exists(block_file(1)));
  EXPECT_EQ(meta().last_recorded_event, 102000u);
  // Opening the gate lets the child return 0 and release the lock, so this process can take it
  // below.
  done.open();
  ASSERT_EQ(drain.wait(), 0);

  // The drain itself checks it, finds it damaged and drains it again.
  imacache::CacheWriteLock lock;
  ASSERT_TRUE(lock.owns());
  // Holding the lock, the open runs the check, deletes block 1, and moves the position back to
  // block 0's end (100 chunks, 100000).
  EXPECT_EQ(open_cache_block(1, O_RDWR, 1), -1);
  EXPECT_FALSE(exists(block_file(1)));
  EXPECT_EQ(meta().last_recorded_event, 100000u);
}

TEST_F(OpenBlock, CompletedOrPastBlocksAreCheckedOutsideTheDrainToo) {
  block_header b0 = write_block({.block = 0, .chunks = 100, .closed = true});
  b0.block_hash[5] ^= 1;
  put_header(block_file(0), b0);
  block_header b199 = write_block({.block = 199, .chunks = 100, .closed = true});
  b199.block_hash[5] ^= 1;
  put_header(block_file(199), b199);
  set_position(meta(), 199, 100);
  release_cache_write_lock();

  // No process holds the lock here, yet both opens check the digest. 199 is closed with 100 chunks
  // and 0 is a past block, so neither is the half-written current block that may skip the check.
  EXPECT_EQ(open_cache_block(199, O_RDONLY, 0), -1);
  EXPECT_EQ(open_cache_block(0, O_RDONLY, 0), -1);
  EXPECT_TRUE(imatest::trace_matching("without its digest check").empty());
  EXPECT_EQ(imatest::trace_matching("Found invalid block").size(), 2u);
}

TEST_F(OpenBlock, NoBlockWithoutACacheDirectoryOrAValidNumber) {
  // With an empty cache_dir the path would start at the root; the check below shows no such file
  // is made.
  std::memset(meta().cache_dir, 0, sizeof meta().cache_dir);
  EXPECT_EQ(open_cache_block(0, O_RDWR, 1), -1);
  EXPECT_FALSE(exists("/ima-cache-0"));
  EXPECT_EQ(meta().cache_size, 0u);

  std::strcpy(meta().cache_dir, kCacheDir);
  // Valid numbers run from 0 to 199 (the walk looks at 200). 200 and -1 fail before any file is
  // named or created.
  EXPECT_EQ(open_cache_block(200, O_RDWR, 1), -1);
  EXPECT_EQ(open_cache_block(-1, O_RDWR, 1), -1);
  EXPECT_FALSE(exists(std::string(kCacheDir) + "/ima-cache-200"));
  EXPECT_FALSE(exists(std::string(kCacheDir) + "/ima-cache--1"));
  EXPECT_EQ(meta().cache_size, 0u);
}

TEST_F(OpenBlock, NoSpaceForANewBlock) {
  // The reservation cannot fit on this small disk. The half-made file is gone, cache_size keeps
  // its 777, and blocks[0] is cleared from its preset start_event of 1.
  mount_small_disk("40m");
  meta().cache_size = 777;
  meta().blocks[0] = {1, 0, 0};
  EXPECT_EQ(open_cache_block(0, O_RDWR, 1), -1);
  EXPECT_TRUE(syslog().wait_for("IMA_DISK_CACHE_FULL: Not enough space. Consider freeing disk space. Disk Cache "
                                "block cannot be allocated : " + block_file(0)));
  EXPECT_FALSE(exists(block_file(0)));
  EXPECT_EQ(meta().cache_size, 777u);
  EXPECT_EQ(meta().blocks[0].start_event, 0u);
}

}  // namespace
}  // namespace storetest
