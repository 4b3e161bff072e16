// The drain job in the agent's and the cron process's modes: the run's
// results, what reaches the cache, the light-trace points and the cron
// statistics of each ending.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "drain_fixture.h"
#include "imacache/cache_lock.h"
#include "imacache/kernel.h"
#include "kernel/drain_job.h"
#include "kernel_test_support.h"
#include "support/gate.h"
#include "support/sandbox.h"

namespace {

using imacache::DrainOutcome;
using imacache::last_drain_outcome;
using kernelsim::BadBlock;
using kerneltest::kFailed;
using Blocks = std::vector<int32_t>;

bool light_traced(const std::string &point) {
  const auto points = imatest::light_trace_points();
  return std::find(points.begin(), points.end(), point) != points.end();
}

size_t traced(const std::string &text) { return imatest::trace_matching("ima_cache_read_job(): " + text).size(); }

class Drain : public kerneltest::DrainTest {};

TEST_F(Drain, LockHeldByAnotherProcess) {
  kernel().publish(1);
  imatest::Gate held, release;
  imatest::Child holder([&] {
    if (check_and_update_cache_write_status(0) != 1) return 1;
    held.open();
    release.wait();
    clear_cache_write_status();
    return 0;
  });
  ASSERT_TRUE(held.wait());

  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(last_drain_outcome(), DrainOutcome::busy);
  EXPECT_EQ(traced("cache is currently being updated by cron/agent"), 1u);
  EXPECT_TRUE(light_traced("20"));
  EXPECT_EQ(meta().cron_runs, 0u) << "no statistics";
  EXPECT_FALSE(kerneltest::stored_u32("c_success").has_value());
  EXPECT_EQ(shared_.value(2), 1) << "the holder's lock is not released";
  EXPECT_EQ(last_recorded_block(), 0u);

  release.open();
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(Drain, NoNewBlockInCronMode) {
  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(last_drain_outcome(), DrainOutcome::drained);
  EXPECT_EQ(traced("No new ima_block present in tolva_ima after:0"), 1u);
  EXPECT_EQ(traced("BLOCK Path /sys/kernel/security/tolva_ima/1"), 1u);
  EXPECT_EQ(meta().cron_runs, 1u);
  EXPECT_EQ(meta().cron_without_update, 1u);
  EXPECT_EQ(meta().cron_success, 1u);
  EXPECT_EQ(kerneltest::stored_u32("c_success"), 1u);
  EXPECT_EQ(shared_.value(2), 0) << "the lock is released";
}

TEST_F(Drain, NewBlocksInOrder) {
  kernel().publish(3);
  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1, 2, 3}));
  EXPECT_EQ(last_recorded_block(), 3u);
  EXPECT_EQ(meta().cron_total_events, 3000u);
  EXPECT_EQ(meta().cron_without_update, 0u);
  EXPECT_EQ(traced("No new ima_block present in tolva_ima after:3"), 1u);
  EXPECT_EQ(kerneltest::stored_u32("c_blocks"), 3u);

  // The agent's mode counts nothing.
  kernel().publish(1);
  EXPECT_EQ(ima_cache_read_job(0), 0u);
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1, 2, 3, 4}));
  EXPECT_EQ(meta().cron_runs, 1u);
  EXPECT_EQ(shared_.value(2), 0);
}

TEST_F(Drain, RefusedBlockEndsTheRunAndIsReadAgainNextTime) {
  kernel().publish(1);
  kernel().publish_bad(BadBlock::records_999);
  EXPECT_EQ(ima_cache_read_job(1), kFailed);
  EXPECT_EQ(last_drain_outcome(), DrainOutcome::failed);
  EXPECT_EQ(traced("Failed to add block :2 to cache"), 1u);
  EXPECT_EQ(traced("at_ima_cache_add return error"), 1u);
  EXPECT_EQ(meta().cron_fail, 1u);
  EXPECT_EQ(meta().cron_success, 0u);
  EXPECT_EQ(meta().cron_total_events, 1000u) << "block 1 was taken";
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1}));
  EXPECT_EQ(shared_.value(2), 0);

  EXPECT_EQ(ima_cache_read_job(1), kFailed);
  EXPECT_EQ(traced("BLOCK address to read: /sys/kernel/security/tolva_ima/2"), 1u) << "it starts again at block 2";
  EXPECT_EQ(meta().cron_fail, 2u);
}

// A run starts from what the files hold: counters a killed process left
// behind the write block's header are set from it first, so the run neither
// offers the cache a block it holds nor skips one.
TEST_F(Drain, CountersBehindTheWriteBlockAreSetFromItBeforeTheRun) {
  kernel().publish(2);
  ASSERT_EQ(ima_cache_read_job(0), 0u);
  meta().last_recorded_block = 1;
  meta().last_recorded_event = 1000;
  meta().blocks[0].event_count = 1000;
  kernel().publish(1);
  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(imatest::trace_matching("reconcile_with_files(): counters of block 0 disagree with its file").size(), 1u);
  EXPECT_EQ(traced("Failed to add block"), 0u);
  EXPECT_EQ(traced("BLOCK address to read: /sys/kernel/security/tolva_ima/3"), 1u);
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1, 2, 3}));
  EXPECT_EQ(meta().last_recorded_block, 3u);
  EXPECT_EQ(meta().blocks[0].event_count, 3000u);
  EXPECT_EQ(meta().cron_total_events, 1000u);
}

// A block whose first record has no seqno is handed on with the start
// event of the block before it in the run, or all-ones as the run's first.
TEST_F(Drain, BlocksWithoutSeqno) {
  kernel().publish_bad(BadBlock::no_seqno);
  EXPECT_EQ(ima_cache_read_job(1), kFailed);
  EXPECT_EQ(imatest::trace_matching("cache add: chunk start: -1").size(), 1u);
  EXPECT_EQ(traced("seqno not present in record[0]"), 1u);
  EXPECT_TRUE(kerneltest::cached_kernel_blocks().empty());

  kernel().boot();
  kernel().publish(1);
  kernel().publish_bad(BadBlock::no_seqno);
  kernel().publish(1);
  // Block 2 goes with block 1's start event, which the cache holds already;
  // block 3 then leaves a gap and is refused.
  EXPECT_EQ(ima_cache_read_job(1), kFailed);
  EXPECT_EQ(imatest::trace_matching("cache add: chunk start: 1").size(), 2u);
  EXPECT_EQ(traced("Failed to add block :2 to cache"), 1u);
  EXPECT_EQ(traced("Failed to add block :3 to cache"), 1u);
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1}));
  EXPECT_EQ(meta().cron_fail, 2u);
}

// Each block the run cannot read ends it with its own result, counted as a
// successful run (the cache refused nothing) that read what came before.
TEST_F(Drain, UnreadableBlocks) {
  struct Case {
    const char *what;
    BadBlock kind;
    const char *line;
    const char *point;
  };
  const Case cases[] = {
      {"empty file", BadBlock::empty, "kernel block data length is zero", nullptr},
      {"oversize file", BadBlock::oversized, "buffer overflow occurred", "23"},
      {"garbage", BadBlock::garbage, "unpacking of kernel block failed", "24"},
      {"short hash", BadBlock::short_hash, "kernel block 1 carries no 32-byte hash", nullptr},
  };
  uint32_t runs = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kernel().boot();
    kernel().publish_bad(c.kind);
    kernel().publish(1);
    EXPECT_EQ(ima_cache_read_job(1), kFailed);
    ++runs;
    EXPECT_EQ(traced(c.line), 1u);
    if (c.point != nullptr) {
      EXPECT_TRUE(light_traced(c.point));
    }
    EXPECT_EQ(last_recorded_block(), 0u) << "nothing was cached";
    EXPECT_EQ(meta().cron_success, runs);
    EXPECT_EQ(meta().cron_without_update, runs);
    EXPECT_EQ(shared_.value(2), 0);
  }
  EXPECT_TRUE(kerneltest::cached_kernel_blocks().empty());
}

// A directory named like the block opens, but reading it fails: the run
// says so instead of taking the short read for an empty block.
TEST_F(Drain, DirectoryNamedLikeTheBlock) {
  ASSERT_EQ(mkdir(kerneltest::block_path(1).c_str(), 0700), 0);
  EXPECT_EQ(ima_cache_read_job(1), kFailed);
  EXPECT_EQ(traced("kernel block read failed after 0 bytes: Is a directory"), 1u);
  EXPECT_EQ(traced("kernel block data length is zero"), 0u);
  EXPECT_EQ(meta().cron_success, 1u);
  EXPECT_EQ(shared_.value(2), 0);
}

TEST_F(Drain, ReadBufferNotToBeHad) {
  kernel().publish(1);
  kerneltest::fail_block_allocation_after(0);
  EXPECT_EQ(ima_cache_read_job(0), kFailed);
  EXPECT_EQ(traced("Malloc error: NULL returned"), 1u);
  EXPECT_TRUE(light_traced("22"));
  EXPECT_EQ(shared_.value(2), 0);
  EXPECT_EQ(ima_cache_read_job(0), 0u);
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1}));
}

TEST_F(Drain, BlockThatWillNotOpen) {
  kernel().publish(3);
  ASSERT_EQ(chmod(kerneltest::block_path(1).c_str(), 0), 0);
  imatest::Child first([] {
    if (!kerneltest::drop_file_access_override()) return 100;
    return static_cast<int>(ima_cache_read_job(1));
  });
  EXPECT_EQ(first.wait(), 3);
  EXPECT_TRUE(syslog_.wait_for("EVENT_LOG_NOT_FOUND: Event log file failed to open: Error reading"));
  EXPECT_EQ(meta().cron_success, 1u);
  EXPECT_EQ(meta().cron_without_update, 1u);

  // A later block of the run: what came before it is cached.
  ASSERT_EQ(chmod(kerneltest::block_path(1).c_str(), 0644), 0);
  ASSERT_EQ(chmod(kerneltest::block_path(3).c_str(), 0), 0);
  imatest::Child later([] {
    if (!kerneltest::drop_file_access_override()) return 100;
    return static_cast<int>(ima_cache_read_job(1));
  });
  EXPECT_EQ(later.wait(), 3);
  EXPECT_EQ(kerneltest::cached_kernel_blocks(), (Blocks{1, 2}));
  EXPECT_EQ(meta().cron_total_events, 2000u);
  EXPECT_EQ(shared_.value(2), 0);
}

}  // namespace
