// Appends that fill a block, meet a full one, or find no space for a new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "imacache/cache.h"
#include "store/block_file.h"
#include "kernelsim.h"
#include "store_support.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

using imacache::CACHE_BLOCK_FILE_SIZE;

constexpr const char *kSuccess = "IMA_KERNEL_DRAIN_SUCCESS: 100 IMA kernel blocks drained";

bool entry_is(const ima_cache_block_entry &e, uint64_t start, uint32_t dup, uint64_t count) {
  return e.start_event == start && e.duplicate_count == dup && e.event_count == count;
}

class AppendClose : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    kernelsim::Options options;
    options.sign = false;
    sim_.emplace(options);
    sim_->boot();
    sim_->publish(2);
  }

  // Block `block` written up to its 99th chunk, as the meta block knows it.
  void fill_to_99(uint32_t block) {
    write_block({.block = block, .chunks = 99});
    set_position(meta(), block, 99);
    meta().blocks[block] = {uint64_t{100000} * block + 1, 0, 99000};
    meta().cache_size = uint64_t{CACHE_BLOCK_FILE_SIZE} * (block + 1);
  }

  std::optional<kernelsim::KernelSim> sim_;
};

TEST_F(AppendClose, HundredthChunkClosesTheBlock) {
  fill_to_99(0);
  const int64_t before = time(nullptr);
  ASSERT_EQ(append_chunk(100), 1);

  const std::string path = block_file(0);
  const block_header h = header_of(path);
  EXPECT_EQ(h.event_count, 100000u);
  EXPECT_EQ(h.last_chunk_seq, 100u);
  EXPECT_GE(h.end_time, before);
  EXPECT_EQ(file_size(path), h.used_size);
  EXPECT_TRUE(is_immutable(path));
  EXPECT_EQ(digest_in(h), digest_of(path, h.used_size));
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_EQ(meta().cache_size, h.used_size);  // the reserved size replaced by the real one
  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 0, 100000));  // counted in the block it went into
  EXPECT_EQ(meta().last_recorded_event, 100000u);
  EXPECT_EQ(kernelsim::KernelSim::free_log(),
            std::vector<std::string>{"free count=100 flag=1 result=0 freed=2 first=1 last=2"});
  EXPECT_TRUE(syslog().wait_for(kSuccess));

  // The next chunk starts block 1.
  ASSERT_EQ(append_chunk(101), 1);
  EXPECT_TRUE(entry_is(meta().blocks[1], 100001, 0, 1000));
  EXPECT_EQ(header_of(block_file(1)).start_event, 100001u);
  EXPECT_EQ(meta().cache_size, h.used_size + uint64_t{CACHE_BLOCK_FILE_SIZE});
  EXPECT_EQ(kernelsim::KernelSim::free_log().size(), 1u);
}

TEST_F(AppendClose, FullBlockThatIsStillCurrentIsClosedFirst) {
  // A crash after the 100th record, before the block was closed.
  write_block({.block = 0, .chunks = 100});
  set_position(meta(), 0, 100);
  meta().blocks[0] = {1, 0, 100000};
  meta().cache_size = CACHE_BLOCK_FILE_SIZE;

  ASSERT_EQ(append_chunk(101), 1);
  EXPECT_TRUE(is_immutable(block_file(0)));
  EXPECT_EQ(file_size(block_file(0)), header_of(block_file(0)).used_size);
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_TRUE(entry_is(meta().blocks[1], 100001, 0, 1000));
  EXPECT_EQ(kernelsim::KernelSim::free_log().size(), 1u);
}

TEST_F(AppendClose, ClosedBlockThatIsStillCurrentHasItsCloseFinished) {
  // A closer that stopped between its header write and the move to block 1.
  const block_header closed = write_block({.block = 0, .chunks = 100, .closed = true});
  set_position(meta(), 0, 100);
  meta().blocks[0] = {1, 0, 100000};
  meta().cache_size = CACHE_BLOCK_FILE_SIZE;

  ASSERT_EQ(append_chunk(101), 1);
  const block_header h = header_of(block_file(0));
  EXPECT_EQ(h.end_time, closed.end_time);  // not rewritten
  EXPECT_EQ(digest_in(h), digest_in(closed));
  EXPECT_TRUE(is_immutable(block_file(0)));
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_EQ(meta().cache_size, h.used_size + uint64_t{CACHE_BLOCK_FILE_SIZE});
  EXPECT_TRUE(entry_is(meta().blocks[1], 100001, 0, 1000));
  EXPECT_EQ(kernelsim::KernelSim::free_log(),
            std::vector<std::string>{"free count=100 flag=1 result=0 freed=2 first=1 last=2"});
  EXPECT_EQ(imatest::trace_matching("already closed"), std::vector<std::string>{"block_end(): block 0 already closed"});
}

TEST_F(AppendClose, SealedBlockThatIsStillCurrentHasItsCloseFinished) {
  // A closer that stopped after the seal, before the move to block 1: no
  // append can open the block for writing any more.
  const block_header closed = write_block({.block = 0, .chunks = 100, .closed = true});
  set_immutable(block_file(0), true);
  set_position(meta(), 0, 99);
  meta().blocks[0] = {1, 0, 99000};
  meta().cache_size = CACHE_BLOCK_FILE_SIZE;
  ASSERT_EQ(append_chunk(100), 1);
  EXPECT_EQ(header_of(block_file(0)).end_time, closed.end_time);
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_EQ(meta().last_recorded_event, 100000u);
  EXPECT_EQ(meta().cache_size, closed.used_size);
  EXPECT_EQ(kernelsim::KernelSim::free_log().size(), 1u);
  ASSERT_EQ(append_chunk(101), 1);
  EXPECT_TRUE(entry_is(meta().blocks[1], 100001, 0, 1000));
}

TEST_F(AppendClose, FreeRequestLostAfterTheAdvanceIsAskedAgainByTheNextDrain) {
  // A closer that stopped after the move to block 1, before its request:
  // the kernel still holds the first kernel block of completed block 0.
  write_block({.block = 0, .chunks = 100, .closed = true});
  set_position(meta(), 1, 100);
  meta().blocks[0] = {1, 0, 100000};
  imacache::free_kernel_blocks_left_behind();
  EXPECT_EQ(kernelsim::KernelSim::free_log(),
            std::vector<std::string>{"free count=100 flag=1 result=0 freed=2 first=1 last=2"});
  EXPECT_TRUE(syslog().wait_for(kSuccess));
  // Once the kernel let them go, nothing more is asked.
  imacache::free_kernel_blocks_left_behind();
  EXPECT_EQ(kernelsim::KernelSim::free_log().size(), 1u);
}

TEST_F(AppendClose, HundredthChunkWrittenButNotCountedClosesOnceAndIsNotWrittenAgain) {
  // A closer that stopped after its header rewrite: block 0 closed with 100
  // chunks, still current, the meta block counting 99.
  const block_header closed = write_block({.block = 0, .chunks = 100, .closed = true});
  set_position(meta(), 0, 99);
  meta().blocks[0] = {1, 0, 99000};
  meta().cache_size = CACHE_BLOCK_FILE_SIZE;

  ASSERT_EQ(append_chunk(100), 1);
  EXPECT_EQ(header_of(block_file(0)).end_time, closed.end_time);
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_EQ(meta().last_recorded_event, 100000u);
  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 0, 100000));
  EXPECT_EQ(meta().cache_size, closed.used_size);
  EXPECT_FALSE(exists(block_file(1)));
  EXPECT_EQ(kernelsim::KernelSim::free_log().size(), 1u);

  ASSERT_EQ(append_chunk(101), 1);
  EXPECT_EQ(header_of(block_file(1)).start_event, 100001u);
  EXPECT_TRUE(entry_is(meta().blocks[1], 100001, 0, 1000));
}

TEST_F(AppendClose, LastBlockFullTakesNoMoreChunks) {
  fill_to_99(199);
  ASSERT_EQ(append_chunk(20000), 1);
  EXPECT_EQ(meta().cur_write_block, 199);
  EXPECT_TRUE(is_immutable(block_file(199)));
  EXPECT_EQ(meta().last_recorded_event, 20000000u);
  const uint64_t cache_size = meta().cache_size;
  const Bytes meta_after_close = meta_bytes();

  // Nothing can follow: there is no chunk 20001, and any chunk that would
  // continue the cache finds the last block full.
  EXPECT_EQ(append_chunk(20001), -1);
  const Digest hash = chain_hash(1);
  const Bytes data = chunk_data(1);
  EXPECT_EQ(at_ima_cache_add(data.data(), data.size(), 1000, 1, 0, 0, 20000001, hash.data()), -1);
  EXPECT_EQ(meta_bytes(), meta_after_close);

  // Where the file system lets the full block be opened for writing, it is
  // not closed a second time.
  set_immutable(block_file(199), false);
  EXPECT_EQ(at_ima_cache_add(data.data(), data.size(), 1000, 1, 0, 0, 20000001, hash.data()), -1);
  EXPECT_EQ(imatest::trace_matching("block 199 already closed"),
            std::vector<std::string>{"block_end(): block 199 already closed"});
  EXPECT_EQ(meta().cache_size, cache_size);
  EXPECT_EQ(kernelsim::KernelSim::free_log().size(), 1u);
  EXPECT_EQ(meta_bytes(), meta_after_close);
}

TEST_F(AppendClose, NoSpaceForANewBlockThenSpaceFreed) {
  mount_small_disk("100m");
  const std::string filler = std::string(kDisk) + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fallocate(fd, 0, 50 << 20), 0);
    close(fd);
  }
  const Bytes meta_before = meta_bytes();
  EXPECT_EQ(append_chunk(1), -1);
  EXPECT_TRUE(syslog().wait_for("IMA_DISK_CACHE_FULL: Not enough space. Consider freeing disk space. Disk Cache "
                                "block cannot be allocated : " + block_file(0)));
  EXPECT_FALSE(exists(block_file(0)));
  EXPECT_EQ(meta_bytes(), meta_before);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_EQ(append_chunk(1), 1);
  EXPECT_EQ(meta().cur_write_block, 0);
  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 0, 1000));
  EXPECT_EQ(meta().cache_size, CACHE_BLOCK_FILE_SIZE);
}

}  // namespace
}  // namespace storetest
