// The kernel block readers: block -1 (ima_read_unsigned_block), block 0
// (get_ima_bootaggregate_block): size limit,
// floor check, missing and unreadable files, and a caller's chunk record
// that no failure touches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "imacache/kernel.h"
#include "kernel/kernel_block.h"
#include "kernel_test_support.h"
#include "kernelsim.h"
#include "support/diag_session.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"

namespace {

using kerneltest::Bytes;
using kerneltest::SentinelChunk;

// The readers' failure result. 0 means success, and 3 is checked separately for files that cannot
// be opened.
constexpr uint32_t kFailed = 0xFFFFFFFFu;
// Files of this size are refused and one byte less is accepted, as SizeLimitOfBothReaders checks.
constexpr size_t kLimit = imacache::kBlockBufferSize;

class KernelReaders : public testing::Test {
 protected:
  void SetUp() override {
    kernelsim::Options options;
    options.seed = 9;
    options.sign = false;
    options.creation_seconds = 1700000123;
    options.unsealed_events = 20;
    sim_ = std::make_unique<kernelsim::KernelSim>(options);
    sim_->boot();
    sim_->publish(2);  // block -1 now starts at event 2001
  }

  // Reads block `number` (-1 or 0) into `chunk`.
  static uint32_t read(int number, IMACacheChunk &chunk, uint64_t bound = 0) {
    // Only block -1 takes the floor bound; block 0 is read with a null second argument, so `bound`
    // has no effect on it.
    return number < 0 ? ima_read_unsigned_block(&chunk, bound) : get_ima_bootaggregate_block(&chunk, nullptr);
  }

  imatest::SyslogCapture syslog_;
  imatest::DiagSession diag_;
  std::unique_ptr<kernelsim::KernelSim> sim_;
};

TEST_F(KernelReaders, ReadsBlockMinusOneIntoTheChunk) {
  const Bytes file = kerneltest::block_file(-1);
  IMACacheChunk chunk{};
  // Fields preset to non-zero values show which bits and counts the reader overwrites and which it
  // keeps. 0xF2 has bits 0..2 as 0, 1, 0, and setting them to 1, 0, 1 gives 0xF5.
  chunk.present = 0xF2;
  chunk.dup_name_list_count = 77;
  // The floor 2001 equals the first seqno of block -1, so it passes.
  ASSERT_EQ(ima_read_unsigned_block(&chunk, 2001), 0u);
  EXPECT_EQ(chunk.start_event, 2001);
  EXPECT_EQ(chunk.caller_value, 0u);
  EXPECT_EQ(chunk.dup_name_count, 0u);
  EXPECT_EQ(chunk.present, 0xF5) << "bits 0..2 become 1, 0, 1; the others stay";
  EXPECT_EQ(chunk.dup_name_list_count, 77u);
  ASSERT_EQ(chunk.block_data.len, file.size());
  EXPECT_EQ(Bytes(chunk.block_data.data, chunk.block_data.data + chunk.block_data.len), file);
  EXPECT_EQ(imatest::trace_matching("ima_read_unsigned_block(): start event no. for -1 BLOCK:2001").size(), 1u);
  kerneltest::release(chunk);
}

TEST_F(KernelReaders, BlockMinusOneFloor) {
  struct Case {
    const char *what;
    bool with_seqno;
    uint64_t bound;
    uint32_t result;
    int64_t start_event;
  };
  // Each case rewrites block -1 as ten records from event 5001, so the floor is compared with
  // 5001. A floor of 5001 passes, 5002 fails, and a record 0 without a seqno passes any floor with
  // start_event -1.
  const Case cases[] = {
      {"first seqno equal to the floor", true, 5001, 0, 5001},
      {"first seqno below the floor", true, 5002, kFailed, 0},
      {"no seqno passes any floor", false, UINT64_MAX, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kerneltest::write_block(-1, kerneltest::make_block(-1, 5001, 10, c.with_seqno));
    SentinelChunk sentinel;
    EXPECT_EQ(ima_read_unsigned_block(&sentinel.chunk, c.bound), c.result);
    if (c.result == 0) {
      EXPECT_EQ(sentinel.chunk.start_event, c.start_event);
      kerneltest::release(sentinel.chunk);
    } else {
      // A refused floor must leave the sentinel's bytes exactly as they were built.
      EXPECT_TRUE(sentinel.untouched());
    }
  }
  // Each trace comes from one case only: the first from the below-floor case, the second from the
  // block without a seqno.
  EXPECT_EQ(imatest::trace_matching("Incremental IMA with  sequence number not in cache or in kernel").size(), 1u);
  EXPECT_EQ(imatest::trace_matching("ima_read_unsigned_block(): seqno not present in record[0]").size(), 1u);
}

TEST_F(KernelReaders, SizeLimitOfBothReaders) {
  const Bytes minus_one = kerneltest::block_file(-1);
  const Bytes zero = kerneltest::block_file(0);
  for (const int number : {-1, 0}) {
    SCOPED_TRACE(number);
    const Bytes &file = number < 0 ? minus_one : zero;
    // pad_to grows each reader's real block file to the given size. At kLimit the read is refused
    // without writing the chunk; at kLimit - 1 it succeeds with exactly that length.
    kerneltest::write_block(number, kernelsim::pad_to(file, kLimit));
    SentinelChunk refused;
    EXPECT_EQ(read(number, refused.chunk), kFailed);
    EXPECT_TRUE(refused.untouched());

    kerneltest::write_block(number, kernelsim::pad_to(file, kLimit - 1));
    IMACacheChunk accepted{};
    ASSERT_EQ(read(number, accepted), 0u);
    EXPECT_EQ(accepted.block_data.len, kLimit - 1);
    kerneltest::release(accepted);
  }
  EXPECT_EQ(imatest::trace_matching("ima_read_unsigned_block(): buffer overflow occurred").size(), 1u);
  EXPECT_EQ(imatest::trace_matching("get_ima_bootaggregate_block(): buffer overflow occurred").size(), 1u);
  // Block -1 is read in pieces of at most 10240 bytes.
  EXPECT_FALSE(imatest::trace_matching("ima_read_unsigned_block(): bytes: 10240").empty());
  EXPECT_TRUE(imatest::trace_matching("ima_read_unsigned_block(): bytes: 10241").empty());
}

TEST_F(KernelReaders, MissingBlocks) {
  // Both files are removed before either reader runs, so each reader sees its own file missing.
  ASSERT_EQ(unlink(kerneltest::block_path(0).c_str()), 0);
  ASSERT_EQ(unlink(kerneltest::block_path(-1).c_str()), 0);

  // The two readers treat a missing file differently. Block 0 fails with the all-ones result and
  // no syslog message, while block -1 returns 3, raises EVENT_LOG_NOT_FOUND and traces the bound
  // it was given.
  SentinelChunk zero;
  EXPECT_EQ(get_ima_bootaggregate_block(&zero.chunk, nullptr), kFailed);
  EXPECT_TRUE(zero.untouched());
  EXPECT_EQ(syslog_.settle(), 0u) << "a missing block 0 raises nothing";
  EXPECT_EQ(imatest::trace_matching("get_ima_bootaggregate_block(): ").size(), 1u) << "only the path line";

  SentinelChunk minus_one;
  EXPECT_EQ(ima_read_unsigned_block(&minus_one.chunk, 42), 3u);
  EXPECT_TRUE(minus_one.untouched());
  EXPECT_TRUE(syslog_.wait_for("EVENT_LOG_NOT_FOUND: Event log file failed to open: Error reading"));
  EXPECT_EQ(imatest::trace_matching("No new ima_block present in tolva_ima after:42").size(), 1u);
}

// Every way a read can fail leaves the caller's record as it was.
TEST_F(KernelReaders, FailuresLeaveTheChunkUntouched) {
  struct Case {
    const char *what;
    std::function<void(int number)> arrange;
    uint32_t result;
  };
  // There are five ways to fail, and each is tried on both blocks. The allocation cases 0 and 1
  // fail the first and the second allocation of a read, the read buffer and then the copy.
  const Case cases[] = {
      {"garbage", [](int n) { kerneltest::write_block(n, Bytes(4096, 0xEE)); }, kFailed},
      {"empty file", [](int n) { kerneltest::write_block(n, Bytes()); }, kFailed},
      {"a directory of that name",
       [](int n) {
         unlink(kerneltest::block_path(n).c_str());
         mkdir(kerneltest::block_path(n).c_str(), 0700);
       },
       kFailed},
      {"read buffer not to be had", [](int) { kerneltest::fail_block_allocation_after(0); }, kFailed},
      {"copy buffer not to be had", [](int) { kerneltest::fail_block_allocation_after(1); }, kFailed},
  };
  for (const int number : {-1, 0}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in block " + std::to_string(number));
      // Rebooting the simulator rewrites the block files, which undoes what the previous case
      // arranged.
      sim_->boot();
      c.arrange(number);
      SentinelChunk sentinel;
      EXPECT_EQ(read(number, sentinel.chunk), c.result);
      EXPECT_TRUE(sentinel.untouched());
      // Resets the seam so that an allocation failure this case did not use up cannot reach the
      // next case.
      kerneltest::fail_block_allocation_after(-1);
      rmdir(kerneltest::block_path(number).c_str());  // the simulator replaces files only
    }
  }
  // The first two totals count one reader's lines over all of its runs. The third pattern starts
  // at "(): ", so lines from either reader count toward its two.
  EXPECT_EQ(imatest::trace_matching("ima_read_unsigned_block(): unpacking of kernel block failed").size(), 2u);
  EXPECT_EQ(imatest::trace_matching("get_ima_bootaggregate_block(): unpacking of kernel block 0 failed").size(), 2u);
  EXPECT_EQ(imatest::trace_matching("(): Malloc error: NULL returned").size(), 2u);
}

TEST_F(KernelReaders, UnopenableFileGivesThree) {
  for (const int number : {-1, 0}) {
    // Mode 000 alone does not stop a root process, so the reads happen in a child that first drops
    // its file-access capabilities.
    ASSERT_EQ(chmod(kerneltest::block_path(number).c_str(), 0), 0);
  }
  imatest::Child child([] {
    if (!kerneltest::drop_file_access_override()) return 10;
    for (const int number : {-1, 0}) {
      SentinelChunk sentinel;
      // The child's exit code names the failing check: 10 for the capability drop, 20 + number for
      // a wrong result and 30 + number for a touched sentinel. A wrong result for block -1
      // therefore exits with 19.
      if (read(number, sentinel.chunk) != 3) return 20 + number;
      if (!sentinel.untouched()) return 30 + number;
    }
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(syslog_.wait_for("EVENT_LOG_NOT_FOUND"));
}

TEST_F(KernelReaders, BootHashIsKeptEvenWhenTheCopyCannotBeMade) {
  const imatest::Digest expected = imatest::sha256(kerneltest::block_file(0));
  // The global is zeroed first, so a matching hash afterwards can only have been written by this
  // read.
  std::fill(std::begin(boot_aggregate_block_hash), std::end(boot_aggregate_block_hash), 0);
  // The first allocation succeeds and the second, for the copy, fails, yet the hash of block 0 is
  // still stored.
  kerneltest::fail_block_allocation_after(1);
  SentinelChunk sentinel;
  EXPECT_EQ(get_ima_bootaggregate_block(&sentinel.chunk, nullptr), kFailed);
  EXPECT_TRUE(sentinel.untouched());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), boot_aggregate_block_hash));
}

TEST_F(KernelReaders, BootBlockWithoutSigning) {
  const Bytes file = kerneltest::block_file(0);
  IMACacheChunk chunk{};
  ASSERT_EQ(get_ima_bootaggregate_block(&chunk, nullptr), 0u);
  EXPECT_EQ(chunk.start_event, 0) << "the boot aggregate is event 0";
  EXPECT_EQ(Bytes(chunk.block_data.data, chunk.block_data.data + chunk.block_data.len), file);
  const imatest::Digest digest = imatest::sha256(file);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), boot_aggregate_block_hash));
  // The simulator was set up unsigned and signing_enabled reads 0, so no verify_block_signature
  // trace may appear.
  EXPECT_EQ(signing_enabled, 0);
  EXPECT_TRUE(imatest::trace_matching("verify_block_signature").empty()) << "nothing verified while not signing";
  kerneltest::release(chunk);
}

TEST_F(KernelReaders, MissingFileHashesTracedForTheFirstThousandRecordsOnly) {
  // The block holds 1500 records from event 1. Clearing has_file_hash at indexes 0, 999, 1000 and
  // 1499 puts two records on each side of the thousand-record limit.
  const Bytes packed = kerneltest::make_block(-1, 1, 1500);
  imatest::SignedBlock block = imatest::unpack_block(packed);
  ASSERT_TRUE(block && block->block);
  for (const size_t i : {0, 999, 1000, 1499}) block->block->records[i]->has_file_hash = 0;
  kerneltest::write_block(-1, imatest::pack_signed(*block));
  IMACacheChunk chunk{};
  // A floor of 0 cannot be above any seqno, so the read succeeds and only the hash traces matter.
  ASSERT_EQ(ima_read_unsigned_block(&chunk, 0), 0u);
  const auto lines = imatest::trace_matching("file_hash not present");
  // Only records 0 and 999 are traced; 1000 and 1499 are silent, and the lines come in record
  // order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ima_read_unsigned_block(): file_hash not present in record[0]");
  EXPECT_EQ(lines[1], "ima_read_unsigned_block(): file_hash not present in record[999]");
  kerneltest::release(chunk);
}

}  // namespace
