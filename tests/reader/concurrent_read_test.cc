// An agent reads every event from event 1 on while a cron drain process
// moves more than three cache blocks' worth of kernel blocks into the cache
// and the kernel keeps publishing: every chunk arrives once and in order,
// and nothing is dropped, removed or reset on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"

namespace imatest {
namespace {

constexpr uint32_t kKernelBlocks = 350;  // cache blocks 0 to 2 full, block 3 half
constexpr uint64_t kLastEvent = uint64_t{kKernelBlocks} * 1000;
constexpr const char *kAgentLog = "/tmp/agent_chunks";
constexpr auto kPause = std::chrono::milliseconds(1);

struct Progress {
  uint64_t last_event;
  uint8_t write_block;
  uint8_t deleted;
};

Progress progress() {
  const imacache::MetaReadGuard hold;
  return {imacache::g_meta->last_recorded_event, imacache::g_meta->cur_write_block,
          imacache::g_meta->deleted_block_count};
}

// The agent: reads from event 1 until it has every chunk, starting a new
// read whenever one fails. Writes each chunk's kernel block number, or
// "restart <result>", one a line.
int agent() {
  std::ofstream log(kAgentLog);
  qom_login login{};
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  bool open = false;
  uint32_t expected = 1;
  while (expected <= kKernelBlocks) {
    tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
    record = IMACacheChunk{};
    const int r = open ? at_ima_cache_read_next(&record, &block, &offset, &fd, &login)
                       : at_ima_cache_read_start(uint64_t{expected - 1} * 1000 + 1, &record, &block, &offset, &fd,
                                                 &login);
    if (r == 1) {
      open = true;
      if (record.block_data.len == 0) continue;  // the start found its record not written yet
      const ChunkContent c = content_of(record);
      log << c.block_number << "\n" << std::flush;
      if (c.block_number != static_cast<int32_t>(expected) || c.records != 1000 ||
          c.first_seqno != (expected - 1) * 1000 + 1) {
        return 3;
      }
      ++expected;
    } else if (r == 0) {
      std::this_thread::sleep_for(kPause);
    } else {
      log << "restart " << r << "\n" << std::flush;
      at_ima_cache_read_done(&block, &offset, &fd);
      open = false;
      std::this_thread::sleep_for(kPause);
    }
  }
  tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
  at_ima_cache_read_done(&block, &offset, &fd);
  return 0;
}

// The cron drain: runs until every kernel block is cached.
int drain() {
  while (progress().last_event < kLastEvent) {
    const uint32_t result = ima_cache_read_job(1);
    if (result != 0) return 4;
    std::this_thread::sleep_for(kPause);
  }
  return 0;
}

// Watches the meta block: the cache only ever grows.
int watch(Gate &stop) {
  Progress before = progress();
  while (!stop.wait(kPause)) {
    const Progress now = progress();
    if (now.last_event < before.last_event) return 5;
    if (now.write_block < before.write_block) return 6;
    if (now.deleted != 0) return 7;
    before = now;
  }
  return 0;
}

TEST(ConcurrentRead, AgentGetsEveryEventOnceWhileADrainProcessFillsTheCache) {
  DiagSession diag("");  // no debug lines: the light trace and syslog tell what was dropped
  SyslogCapture syslog;
  TestCache cache;
  Gate go, stop;
  Child watcher([&] { return watch(stop); });
  Child drainer([&] { return go.wait() ? drain() : 9; });
  Child reader([&] { return go.wait() ? agent() : 9; });
  go.open();
  go.open();
  for (uint32_t published = 0; published < kKernelBlocks; published += 10) {
    cache.kernel().publish(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  EXPECT_EQ(drainer.wait(std::chrono::seconds(240)), 0);
  EXPECT_EQ(reader.wait(std::chrono::seconds(120)), 0);
  stop.open();
  EXPECT_EQ(watcher.wait(), 0);

  // Every chunk once, in order; the restarts are the block crossings that
  // met a block not made yet.
  std::vector<int32_t> chunks;
  std::istringstream log(read_file(kAgentLog));
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("restart ", 0) == 0) {
      EXPECT_EQ(line, "restart -1");
      continue;
    }
    chunks.push_back(std::stoi(line));
  }
  std::vector<int32_t> expected(kKernelBlocks);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(chunks, expected);

  const Progress end = progress();
  EXPECT_EQ(end.last_event, kLastEvent);
  EXPECT_EQ(end.write_block, 3);
  EXPECT_EQ(end.deleted, 0);
  for (int block = 0; block <= 3; ++block) EXPECT_EQ(access(cache.block_path(block).c_str(), F_OK), 0) << block;
  for (const std::string &point : light_trace_points()) {
    EXPECT_EQ(point.find("ima-cache-"), std::string::npos) << "block removed: " << point;
  }
  syslog.settle();
  for (const std::string &m : syslog.messages()) {
    EXPECT_EQ(m.find("IMA_DISK_CORRUPT"), std::string::npos) << m;
    EXPECT_EQ(m.find("IMA_DISK_LOST_BLOCK"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace imatest
