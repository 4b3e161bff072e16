// The digests that run on a second thread (the append's digest of the block
// after its record, computed during the open's check; the block walk's two
// blocks at a time) against the same steps on the caller's thread alone:
// the block files, the meta block, the debug lines and the messages must
// come out the same, in the same order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imacache/cache.h"
#include "store/block_digest.h"
#include "store/digest_pair.h"
#include "store/digest_threads.h"
#include "store/file_io.h"
#include "store_support.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

using imacache::set_digest_threads;

constexpr int kBlocksLookedAt = 8;

void flip_byte(const std::string &path, off_t offset) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  uint8_t byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, offset), 1);
  byte ^= 0x5A;
  ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
  close(fd);
}

// Everything a run leaves behind that the two ways must agree on.
struct Outcome {
  int result = 0;
  std::vector<Bytes> files;  // each block file's used part and beyond, empty when missing
  std::vector<int64_t> sizes;
  Bytes meta;
  std::vector<std::string> trace;
  std::vector<std::string> messages;
};

class DigestThreads : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    initial_meta_ = meta_bytes();
  }
  void TearDown() override {
    set_digest_threads(true);
    StoreTest::TearDown();
  }

  // Makes the cache with `setup` from an empty directory and the first meta
  // block, runs `action` with or without the second thread, and collects.
  Outcome run(bool threads, const std::function<void()> &setup, const std::function<int()> &action) {
    for (int b = 0; b < kBlocksLookedAt; ++b) {
      if (exists(block_file(b))) {
        set_immutable(block_file(b), false);
        EXPECT_EQ(unlink(block_file(b).c_str()), 0);
      }
    }
    std::memcpy(&meta(), initial_meta_.data(), initial_meta_.size());
    setup();
    syslog().settle(std::chrono::milliseconds(100));
    const size_t lines_before = imatest::trace_texts().size();
    const size_t messages_before = syslog().messages().size();

    set_digest_threads(threads);
    Outcome out;
    out.result = action();
    set_digest_threads(true);

    syslog().settle(std::chrono::milliseconds(100));
    for (int b = 0; b < kBlocksLookedAt; ++b) {
      const std::string path = block_file(b);
      out.sizes.push_back(file_size(path));
      out.files.push_back(exists(path) ? head_of(path, header_of(path).used_size + 4096) : Bytes{});
    }
    out.meta = meta_bytes();
    const std::vector<std::string> lines = imatest::trace_texts();
    out.trace.assign(lines.begin() + static_cast<long>(lines_before), lines.end());
    const std::vector<std::string> messages = syslog().messages();
    for (size_t i = messages_before; i < messages.size(); ++i) {
      out.messages.push_back(messages[i].substr(messages[i].find(": ") + 2));  // without the time stamp
    }
    return out;
  }

  void expect_same(const Outcome &alone, const Outcome &beside, const char *what) {
    EXPECT_EQ(alone.result, beside.result) << what;
    EXPECT_EQ(alone.sizes, beside.sizes) << what;
    for (size_t b = 0; b < alone.files.size(); ++b) EXPECT_TRUE(alone.files[b] == beside.files[b]) << what << " " << b;
    EXPECT_TRUE(alone.meta == beside.meta) << what;
    EXPECT_EQ(alone.trace, beside.trace) << what;
    EXPECT_EQ(alone.messages, beside.messages) << what;
  }

 private:
  Bytes initial_meta_;
};

// The current write block 0 holding `chunks` chunks, as the drain left it.
void current_block_of(uint32_t chunks, ima_cache_meta &meta) {
  const block_header header = write_block({.block = 0, .chunks = chunks});
  set_position(meta, 0, chunks);
  meta.blocks[0] = {header.start_event, 0, header.event_count};
  meta.cache_size = imacache::CACHE_BLOCK_FILE_SIZE;
}

TEST_F(DigestThreads, AppendLeavesTheSameBlockAndReportsTheSame) {
  enable_statistics();
  auto in_place = [&](uint32_t chunks, const std::function<void(const std::string &)> &damage) {
    return [this, chunks, damage] {
      current_block_of(chunks, meta());
      damage(block_file(0));
    };
  };
  auto intact = [](const std::string &) {};
  // A file that ends inside its used part, with the digest of what is there.
  auto short_file = [](const std::string &path) {
    const uint32_t used = header_of(path).used_size;
    ASSERT_EQ(truncate(path.c_str(), used - 7), 0);
    block_header header = header_of(path);
    const Digest digest = digest_of(path, used);
    std::memcpy(header.block_hash, digest.data(), digest.size());
    put_header(path, header);
  };
  auto record_byte = [](const std::string &path) { flip_byte(path, 200); };
  auto header_count = [](const std::string &path) { flip_byte(path, 76); };  // duplicate_count
  auto version = [](const std::string &path) { flip_byte(path, 34); };

  struct Case {
    const char *what;
    std::function<void()> setup;
    uint32_t seq;
    int result;
  };
  const Case cases[] = {
      {"second chunk", in_place(1, intact), 2, 1},
      {"ninety-ninth chunk", in_place(98, intact), 99, 1},
      {"hundredth chunk closes the block", in_place(99, intact), 100, 1},
      {"file shorter than its used part", in_place(3, short_file), 4, 1},
      {"record damaged", in_place(3, record_byte), 4, -1},
      {"header field damaged", in_place(3, header_count), 4, -1},
      {"wrong version", in_place(3, version), 4, -1},
  };
  for (const Case &c : cases) {
    const auto append = [&] { return append_chunk(c.seq); };
    const Outcome alone = run(false, c.setup, append);
    const Outcome beside = run(true, c.setup, append);
    EXPECT_EQ(beside.result, c.result) << c.what;
    if (c.seq == 100) {
      // end_time is the clock's: the same second, or this case says nothing.
      if (alone.files[0].size() < 76 || beside.files[0].size() < 76 ||
          !std::equal(alone.files[0].begin() + 68, alone.files[0].begin() + 76, beside.files[0].begin() + 68)) {
        continue;
      }
    }
    expect_same(alone, beside, c.what);
  }
}

TEST_F(DigestThreads, BlockWalkDropsAndKeepsTheSameBlocksInTheSameOrder) {
  enable_statistics();
  const auto intact = [this] {
    for (uint32_t b = 0; b < 5; ++b) write_block({.block = b, .chunks = 100, .closed = true});
    write_block({.block = 5, .chunks = 3});
    set_position(meta(), 5, 3);
  };
  const auto damaged = [this, intact] {
    intact();
    flip_byte(block_file(1), 300);  // a record of a past block
    flip_byte(block_file(3), 34);   // a past block's version
    flip_byte(block_file(4), 52);   // a past block's event_count
    flip_byte(block_file(5), 76);   // the current block's header
    write_block({.block = 7, .chunks = 1});  // above the current block
    meta().blocks[5] = {500001, 0, 3000};
  };
  const std::pair<const char *, std::function<void()>> cases[] = {{"intact", intact}, {"damaged", damaged}};
  for (const auto &[what, setup] : cases) {
    const Outcome alone = run(false, setup, [] { return validate_all_blocks(); });
    const Outcome beside = run(true, setup, [] { return validate_all_blocks(); });
    EXPECT_EQ(beside.result, 1) << what;
    expect_same(alone, beside, what);
  }
}

// The second digest of the pair covers the header as it will be, the used
// part as read and the record; it is given only when all of them are known.
TEST_F(DigestThreads, AppendDigestCoversNewHeaderUsedPartAndRecord) {
  const Bytes record = {4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  std::array<uint8_t, imacache::kDigestedHeaderSize> head{};
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 7);

  // The same bytes laid out as a block file: the digest of that file.
  const auto expected = [&](const std::string &path, uint32_t used) {
    const Bytes file = head_of(path, used);
    Bytes laid(file.size() + record.size(), 0);
    std::memcpy(laid.data() + 32, head.data(), head.size());
    std::memcpy(laid.data() + 80, file.data() + 80, file.size() - 80);
    std::memcpy(laid.data() + file.size(), record.data(), record.size());
    imatest::write_file("/tmp/laid", std::string(laid.begin(), laid.end()));
    return digest_of("/tmp/laid", static_cast<uint32_t>(laid.size()));
  };

  struct Case {
    const char *what;
    uint32_t chunks;
    uint32_t cut;  // bytes missing at the end of the used part
    bool threads;
    bool known;
    bool end_in_third_piece = false;  // the file ends 100 bytes into it instead
  };
  // The pieces are read in turn by the two threads: the file may end in a
  // piece either of them reads.
  const Case cases[] = {
      {"several pieces", 2, 0, true, true},
      {"empty used part", 0, 0, true, true},
      {"file ends early, in a piece the worker reads", 2, 5, true, false},
      {"file ends early, in a piece the caller reads", 2, 0, true, false, true},
      {"no second thread", 2, 0, false, false},
  };
  for (const Case &c : cases) {
    write_block({.block = 2, .chunks = c.chunks, .reserved = false});
    const std::string path = block_file(2);
    if (c.chunks > 0) {
      // More than one half of the digest buffer, so pieces go back and forth.
      const Bytes big(imacache::block_digest_half(0).size() * 3 + 123, 0x3C);
      const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
      close(fd);
    }
    const uint32_t used = static_cast<uint32_t>(file_size(path));
    const Digest laid = expected(path, used);
    if (c.cut > 0) {
      ASSERT_EQ(truncate(path.c_str(), used - c.cut), 0);
    }
    if (c.end_in_third_piece) {
      ASSERT_EQ(truncate(path.c_str(), 80 + 2 * imacache::block_digest_half(0).size() + 100), 0);
    }
    const Digest check = digest_of(path, used);

    set_digest_threads(c.threads);
    uint8_t digest[32] = {};
    std::optional<imacache::BlockDigest> next;
    EXPECT_EQ(imacache::calculate_block_hash_and_next(path.c_str(), used, digest, head, record, next), 1) << c.what;
    set_digest_threads(true);
    EXPECT_EQ(0, std::memcmp(digest, check.data(), 32)) << c.what;
    EXPECT_EQ(next.has_value(), c.known) << c.what;
    if (next && c.known) {
      EXPECT_TRUE(std::equal(next->begin(), next->end(), laid.begin())) << c.what;
    }
  }
}

}  // namespace
}  // namespace storetest

namespace storetest {
namespace {

// A digest thread is born with every signal blocked, whatever the calling
// thread lets through: a signal meant for the agent never lands on it.
TEST(DigestThread, RunsWithEverySignalBlocked) {
  sigset_t none{};
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
  std::vector<int> unblocked;
  {
    auto worker = imacache::start_digest_thread([&unblocked] {
      sigset_t mask{};
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      for (const int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE, SIGHUP}) {
        if (sigismember(&mask, signal) != 1) unblocked.push_back(signal);
      }
    });
    ASSERT_TRUE(worker.has_value());
  }
  EXPECT_EQ(unblocked, std::vector<int>{});
  sigset_t after{};
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0) << "the caller's own mask is as it was";
}

}  // namespace
}  // namespace storetest
