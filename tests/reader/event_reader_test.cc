// The exported event readers over a cache filled from the simulated
// kernel: opening a read at any cached event, stepping across blocks,
// draining at the end of the data, a busy or damaged cache, signatures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "reader_support.h"
#include "store/block_file.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"
#include "tolva/qom_sim.h"

namespace imatest {
namespace {

// The kernel block a chunk holds, or -1 when it holds none (in order, 1000
// events, starting where its number says).
int32_t chunk_number(const IMACacheChunk &chunk) {
  const ChunkContent c = content_of(chunk);
  if (c.records != 1000 || c.first_seqno != 1000u * static_cast<uint32_t>(c.block_number - 1) + 1) return -1;
  if (chunk.start_event != static_cast<int64_t>(c.first_seqno)) return -1;
  return c.block_number;
}

size_t lines(const std::string &text) { return trace_matching(text).size(); }

// The debug flag of the first trace line holding `text`.
std::string flag_of_line(const std::string &text) {
  std::istringstream trace(read_file(kTraceFile));
  std::string line;
  while (std::getline(trace, line)) {
    if (line.find(text) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string time, pid, flag;
    fields >> time >> pid >> flag;
    return flag;
  }
  return "";
}

class EventReaderTest : public testing::Test {
 protected:
  void open_cache(bool sign = false) {
    cache_.emplace(sign);
    if (sign) {
      install_chip_credentials();
      ASSERT_EQ(attestation_agent_qomc_app_login_internal(&login_), 0u);
    }
  }
  void TearDown() override {
    at_ima_cache_read_done(&cursor_.block, &cursor_.offset, &cursor_.fd);
    attestation_agent_qomc_app_logout(&login_);
  }

  int start(uint64_t event) {
    return at_ima_cache_read_start(event, record_.fresh(), &cursor_.block, &cursor_.offset, &cursor_.fd, &login_);
  }
  int next() { return at_ima_cache_read_next(record_.fresh(), &cursor_.block, &cursor_.offset, &cursor_.fd, &login_); }

  DiagSession diag_;
  std::optional<TestCache> cache_;
  qom_login login_{};
  TestCursor cursor_;
  TestRecord record_;
};

TEST_F(EventReaderTest, StartDrainsTheKernelFirst) {
  open_cache();
  cache_->kernel().publish(3);  // published, not yet cached
  ASSERT_EQ(start(2500), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 3);
  EXPECT_EQ(cache_->last_recorded_event(), 3000u);
}

TEST_F(EventReaderTest, NullArgumentsFailAndDrainNothing) {
  open_cache();
  cache_->kernel().publish(3);
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  EXPECT_EQ(at_ima_cache_read_start(1, nullptr, &block, &offset, &fd, &login_), -1);
  EXPECT_EQ(at_ima_cache_read_start(1, &record, nullptr, &offset, &fd, &login_), -1);
  EXPECT_EQ(at_ima_cache_read_start(1, &record, &block, nullptr, &fd, &login_), -1);
  EXPECT_EQ(at_ima_cache_read_start(1, &record, &block, &offset, nullptr, &login_), -1);
  EXPECT_EQ(at_ima_cache_read_next(nullptr, &block, &offset, &fd, &login_), -1);
  EXPECT_EQ(at_ima_cache_read_next(&record, &block, &offset, nullptr, &login_), -1);
  EXPECT_EQ(lines("at_ima_cache_read_start(): Invalid args"), 4u);
  EXPECT_EQ(lines("at_ima_cache_read_next(): Invalid args"), 2u);
  EXPECT_EQ(cache_->last_recorded_event(), 0u);
  EXPECT_EQ(fd, -1);
}

TEST_F(EventReaderTest, StartWhileAnotherProcessHoldsTheCacheWriteLock) {
  open_cache();
  cache_->add(20);
  Gate held, release;
  Child holder([&] {
    const imacache::CacheWriteLock lock;
    if (!lock.owns()) return 1;
    held.open();
    return release.wait(std::chrono::seconds(60)) ? 0 : 2;
  });
  ASSERT_TRUE(held.wait());
  cache_->kernel().publish(1);

  EXPECT_EQ(start(5500), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 6);
  EXPECT_EQ(lines("at_ima_cache_read_start(): shm update lock held by agent/cron"), 1u);
  EXPECT_EQ(cache_->last_recorded_event(), 20000u) << "the holder drains, not this reader";
  release.open();
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(EventReaderTest, RemovedWriteBlockIsValidatedBeforeDraining) {
  open_cache();
  cache_->add(30);
  ASSERT_EQ(unlink(cache_->block_path(0).c_str()), 0);

  // Only a validation that resets the counters lets the drain fetch the
  // block's kernel blocks again.
  ASSERT_EQ(start(12345), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 13);
  const std::vector<std::string> trace = trace_texts();
  const auto deleted = std::find(trace.begin(), trace.end(),
                                 "at_ima_cache_read_start(): current write to block was deleted validating all blocks");
  ASSERT_NE(deleted, trace.end());
  const auto reset = std::find_if(trace.begin(), trace.end(), [](const std::string &t) {
    return t.find("validate_all_blocks(): Block is missing, resetting current write block to this 0") == 0;
  });
  EXPECT_GT(reset, deleted);
  EXPECT_EQ(cache_->last_recorded_event(), 30000u);
  EXPECT_EQ(access(cache_->block_path(0).c_str(), F_OK), 0);
  EXPECT_EQ(flag_of_line("current write to block was deleted"), "agent");
}

TEST_F(EventReaderTest, StepAtTheEndWaitsForTheKernel) {
  open_cache();
  cache_->add(5);
  ASSERT_EQ(start(4500), 1);
  ASSERT_EQ(chunk_number(record_.chunk), 5);
  const uint8_t block = cursor_.block;
  const uint32_t offset = cursor_.offset;
  const off_t position = cursor_.position();

  EXPECT_EQ(next(), 0);
  EXPECT_EQ(cursor_.block, block);
  EXPECT_EQ(cursor_.offset, offset);
  EXPECT_EQ(cursor_.position(), position);
  EXPECT_EQ(record_.chunk.block_data.len, 0u);

  cache_->kernel().publish(1);
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 6);
  EXPECT_EQ(cache_->last_recorded_event(), 6000u);
  EXPECT_EQ(next(), 0);
}

TEST_F(EventReaderTest, ReadsAcrossTheEndOfABlock) {
  open_cache();
  cache_->add(100);  // block 0 completed; block 1 current, its file not made yet
  ASSERT_EQ(cache_->cur_write_block(), 1);
  ASSERT_EQ(start(99500), 1);
  ASSERT_EQ(chunk_number(record_.chunk), 100);

  // The next block cannot be opened: the step fails and the read is lost.
  EXPECT_EQ(next(), -1);
  EXPECT_EQ(cursor_.fd, -1);
  EXPECT_EQ(lines("at_ima_cache_read_next(): lseek(cur) error: 9, "), 1u);

  // A new read starts over. The write block has no file before its first
  // append, which is no block gone: nothing is validated, by the start or
  // by the step that tried to enter it.
  at_ima_cache_read_done(&cursor_.block, &cursor_.offset, &cursor_.fd);
  ASSERT_EQ(start(99500), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 100);
  EXPECT_EQ(lines("current write to block was deleted validating all blocks"), 0u);
  EXPECT_EQ(lines("validate_all_blocks(): "), 0u);
  EXPECT_EQ(cache_->last_recorded_event(), 100000u);

  // Block 1 made, before its first record: the step enters it, finds
  // nothing yet, and stays where that record will be written.
  const int created = imacache::open_cache_block(1, O_RDWR, 1);
  ASSERT_GT(created, 0);
  close(created);
  fix_block_digest(cache_->block_path(1));  // as an append leaves it that fails after the header
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(cursor_.block, 1);
  EXPECT_EQ(cursor_.position(), 80);
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(cursor_.position(), 80);

  cache_->kernel().publish(2);
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 101);
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 102);
  EXPECT_EQ(cache_->last_recorded_event(), 102000u);

  // A start at any cached event opens on the chunk that holds it.
  at_ima_cache_read_done(&cursor_.block, &cursor_.offset, &cursor_.fd);
  for (uint64_t event : {1ull, 999ull, 1000ull, 1001ull, 99999ull, 100000ull, 100001ull, 101500ull, 102000ull}) {
    SCOPED_TRACE(event);
    ASSERT_EQ(start(event), 1);
    EXPECT_EQ(chunk_number(record_.chunk), static_cast<int32_t>((event - 1) / 1000 + 1));
    at_ima_cache_read_done(&cursor_.block, &cursor_.offset, &cursor_.fd);
  }

  // Steps return every later chunk, crossing into the next block.
  ASSERT_EQ(start(97500), 1);
  std::vector<int32_t> seen{chunk_number(record_.chunk)};
  int r = 0;
  while ((r = next()) == 1) seen.push_back(chunk_number(record_.chunk));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(seen, (std::vector<int32_t>{98, 99, 100, 101, 102}));
  EXPECT_EQ(cursor_.block, 1);
}

TEST_F(EventReaderTest, FailingDrainIsPassedOn) {
  open_cache();
  cache_->add(5);
  ASSERT_EQ(start(5000), 1);
  // Kernel block 6 exists but cannot be opened: a socket.
  const std::string path = std::string(kernelsim::kDefaultBlockDir) + "6";
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(next(), 3);
  close(sock);
}

TEST_F(EventReaderTest, TamperedChunkStillReadsWhenSigning) {
  open_cache(true);
  cache_->kernel().publish(3);
  cache_->kernel().publish_bad(kernelsim::BadBlock::bad_signature);
  cache_->kernel().publish(1);
  cache_->append_published();
  SyslogCapture syslog;

  ASSERT_EQ(start(2500), 1);  // chunk 3: verified
  EXPECT_EQ(lines("read_events(): sign validation failed"), 0u);
  ASSERT_EQ(next(), 1);  // chunk 4: its signature fails, the events come all the same
  EXPECT_EQ(chunk_number(record_.chunk), 4);
  EXPECT_EQ(lines("read_events(): sign validation failed"), 1u);
  ASSERT_EQ(next(), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 5);
  EXPECT_EQ(lines("read_events(): sign validation failed"), 1u);

  at_ima_cache_read_done(&cursor_.block, &cursor_.offset, &cursor_.fd);
  ASSERT_EQ(start(3001), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 4);
  EXPECT_EQ(lines("read_events(): sign validation failed"), 2u);
  EXPECT_TRUE(syslog.wait_for("IMA_BLOCK_SIGN_VALIDATION_FAILED"));
}

// A chunk the chip could not vouch for (it asks for a new login and
// refuses every one) is still handed back, and said to be unverified.
TEST_F(EventReaderTest, UnverifiableChunkIsRaisedWhenSigning) {
  open_cache(true);
  cache_->add(2);
  SyslogCapture syslog;
  ASSERT_EQ(qom_sim_reset_chip(), QOM_STATUS_OK);
  ASSERT_EQ(qom_sim_set_credential("Init", "not the library's"), QOM_STATUS_OK);

  ASSERT_EQ(start(1), 1);
  EXPECT_EQ(chunk_number(record_.chunk), 1);
  EXPECT_EQ(lines("read_events(): sign validation could not be done"), 1u);
  EXPECT_TRUE(syslog.wait_for("IMA_BLOCK_SIGN_VALIDATION_FAILED"));
}

TEST_F(EventReaderTest, ReadDone) {
  // Descriptor 0 is no file of the cache: left open, the cursor reset.
  uint8_t block = 7;
  uint32_t offset = 80;
  int32_t fd = 0;
  at_ima_cache_read_done(&block, &offset, &fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(block, 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_NE(fcntl(0, F_GETFD), -1);

  fd = open("/proc/self/status", O_RDONLY);
  const int opened = fd;
  ASSERT_GT(opened, 0);
  at_ima_cache_read_done(&block, &offset, &fd);
  EXPECT_EQ(fcntl(opened, F_GETFD), -1);
  EXPECT_EQ(fd, -1);

  at_ima_cache_read_done(nullptr, &offset, &fd);
  EXPECT_EQ(lines("at_ima_cache_read_done(): Invalid args"), 1u);
}

}  // namespace
}  // namespace imatest
