// A reader in another process meets the block that the drain is closing.
// The drain is held inside the close, right after its header write at
// offset 0, or the reader right after it read a block header, while the
// other side acts; zq_write and zq_read are seams here for that.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imacache/reader.h"
#include "reader/lookup.h"
#include "reader_support.h"
#include "store/block_format.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "support/seam.h"
#include "support/syslog_capture.h"
#include "tolva/zq.h"

namespace imatest {
namespace {

// Where a seam holds its process: it opens `paused`, then waits for `resume`.
struct Pause {
  Gate *paused = nullptr;
  Gate *resume = nullptr;
  bool hit = false;
};
Pause g_after_header_write;  // the next write at offset 0
Pause g_after_header_read;   // the next read of a whole block header

void hold(Pause &pause) {
  Pause taken = pause;
  pause = Pause{};
  pause.hit = true;
  taken.paused->open();
  (void)taken.resume->wait();
}

}  // namespace
}  // namespace imatest

extern "C" ssize_t zq_write(int fd, const void *buf, size_t count) {
  static auto *real = imatest::real_function<ssize_t(int, const void *, size_t)>("zq_write");
  const bool at_start = imatest::g_after_header_write.paused != nullptr && lseek(fd, 0, SEEK_CUR) == 0;
  const ssize_t written = real(fd, buf, count);
  if (at_start) imatest::hold(imatest::g_after_header_write);
  return written;
}

extern "C" ssize_t zq_read(int fd, void *buf, size_t count) {
  static auto *real = imatest::real_function<ssize_t(int, void *, size_t)>("zq_read");
  const ssize_t got = real(fd, buf, count);
  if (imatest::g_after_header_read.paused != nullptr && got == imacache::BLOCK_HEADER_SIZE) {
    imatest::hold(imatest::g_after_header_read);
  }
  return got;
}

namespace imatest {
namespace {

std::vector<std::string> corruption_reports(SyslogCapture &syslog) {
  syslog.settle();
  std::vector<std::string> found;
  for (const std::string &m : syslog.messages()) {
    if (m.find("IMA_DISK_CORRUPT") != std::string::npos || m.find("IMA_DISK_LOST") != std::string::npos) {
      found.push_back(m);
    }
  }
  return found;
}

// Block 0 holds chunks 1..99; the 100th closes it.
class CloseRace : public testing::Test {
 protected:
  void SetUp() override { cache_.add(99); }

  DiagSession diag_{""};
  SyslogCapture syslog_;
  TestCache cache_;
  Gate paused_, resume_;
};

TEST_F(CloseRace, BlockOpenedWhileItsHeaderIsRewrittenIsFoundValid) {
  Child reader([&] {
    if (!paused_.wait()) return 9;
    TestCursor cursor;
    const int found = at_ima_cache_find_block(1, &cursor.block, &cursor.offset, &cursor.fd);
    resume_.open();
    return found == 1 && cursor.block == 0 ? 0 : 1;
  });
  g_after_header_write = {&paused_, &resume_};
  cache_.add(1);
  EXPECT_TRUE(g_after_header_write.hit);
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(cache_.cur_write_block(), 1);
  EXPECT_EQ(cache_.last_recorded_event(), 100000u);
  EXPECT_EQ(corruption_reports(syslog_), std::vector<std::string>{});
}

TEST_F(CloseRace, ReaderAtTheEndOfTheBlockBeingClosedGetsItsLastChunk) {
  Child reader([&] {
    TestCursor cursor;
    TestRecord record;
    if (at_ima_cache_find_block(98001, &cursor.block, &cursor.offset, &cursor.fd) != 1) return 2;
    if (imacache::read_chunk(cursor.offset, cursor.fd, record.fresh()) != 1) return 3;
    if (content_of(record.chunk).block_number != 99) return 4;
    g_after_header_read = {&paused_, &resume_};
    std::vector<int32_t> seen;
    for (int step = 0; step < 4 && seen.size() < 2; ++step) {
      const int got = imacache::at_ima_chunk_read_next(record.fresh(), &cursor.block, &cursor.offset, &cursor.fd);
      if (got == 1) seen.push_back(content_of(record.chunk).block_number);
      if (got == -1) return 5;
    }
    return seen == std::vector<int32_t>{100, 101} ? 0 : 6;
  });
  ASSERT_TRUE(paused_.wait());
  cache_.add(2);  // 100 closes block 0, 101 starts block 1
  resume_.open();
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(cache_.cur_write_block(), 1);
  EXPECT_EQ(corruption_reports(syslog_), std::vector<std::string>{});
}

}  // namespace
}  // namespace imatest
