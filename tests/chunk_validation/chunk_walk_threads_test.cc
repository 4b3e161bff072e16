// The chain walk with each entered block's digest check on a second thread
// against the walk with every check done at the open: the same lines,
// messages, meta block and files, also when a check fails mid-walk and
// when a chunk is altered. (The block walk's own pairs are tested with the
// block store.) And the start-up validation under the cache write lock,
// whose block walk reads each block once for the chain walk and the
// signature check after it, against each check reading for itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "chunk_walk_fixture.h"
#include "imacache/cache.h"
#include "store/block_reading.h"
#include "store/digest_threads.h"
#include "cache/startup_validation.h"
#include "imacache/kernel.h"
#include "store/validation.h"
#include "support/gate.h"
#include "support/sandbox.h"

namespace imatest {
namespace {

constexpr int kBlocks = 3;  // two full blocks and the current one
constexpr uint32_t kChunks = 205;

void flip_byte(const std::string &path, uint32_t at) {
  make_mutable(path);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(at);
  char c = 0;
  file.get(c);
  file.seekp(at);
  file.put(static_cast<char>(c ^ 0x5A));
  ASSERT_TRUE(file.good());
}

uint32_t record_at(const std::string &path, uint32_t seq) { return record_offsets(path).at((seq - 1) % 100); }

struct Outcome {
  int result = 0;
  std::vector<Bytes> files;
  Bytes meta;
  std::vector<std::string> trace;
  std::vector<std::string> messages;
};

class ChainThreads : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    if (sign_) {
      cache_.emplace(true);
      install_chip_credentials();
    }
    cache_->add(kChunks);
    for (int b = 0; b < kBlocks; ++b) files_.push_back(read_part(cache_->block_path(b)));
    meta_.assign(reinterpret_cast<const uint8_t *>(&cache_->meta()),
                 reinterpret_cast<const uint8_t *>(&cache_->meta()) + sizeof(ima_cache_meta));
  }
  void TearDown() override {
    imacache::set_digest_threads(true);
    imacache::set_block_readings(true);
  }

  // The length of chunk `chunk`'s record set to run past used_size, under a
  // block digest that matches.
  static void length_past_used_size(const std::string &block, uint32_t chunk) {
    make_mutable(block);
    const uint32_t length = 0x00100000;
    std::fstream file(block, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(record_at(block, chunk));
    file.write(reinterpret_cast<const char *>(&length), sizeof length);
    ASSERT_TRUE(file.good());
    file.close();
    fix_block_digest(block);
  }

  // The filled cache as it was, damaged by `damage`, walked with or without
  // the second thread; `others_lock` has another process hold the cache
  // write lock meanwhile (no block walk then, before or after a failed open).
  Outcome run(bool threads, const std::function<void()> &damage, bool others_lock) {
    return run_with(threads, damage, others_lock, [] { return imacache::validate_all_chunks(); });
  }

  // Start-up validation as a later process runs it, holding the cache write
  // lock: the chain walk, then the signature check of each block's first
  // chunk; with or without the block walk's readings.
  Outcome start_up(bool readings, bool threads, const std::function<void()> &damage) {
    return run_with(threads, damage, false, [readings] {
      imacache::set_block_readings(readings);
      const imacache::CacheWriteLock lock;
      EXPECT_TRUE(lock.owns());
      const int result = imacache::validate_all_chunks();
      imacache::validate_chunk_signature_on_startup();
      imacache::set_block_readings(true);
      return result;
    });
  }

  Outcome run_with(bool threads, const std::function<void()> &damage, bool others_lock,
                   const std::function<int()> &action) {
    for (int b = 0; b < kBlocks; ++b) {
      const std::string path = cache_->block_path(b);
      if (access(path.c_str(), F_OK) == 0) make_mutable(path);
      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char *>(files_[b].data()), static_cast<std::streamsize>(files_[b].size()));
    }
    std::memcpy(&cache_->meta(), meta_.data(), meta_.size());
    damage();
    syslog_.settle(std::chrono::milliseconds(100));
    const size_t lines_before = trace_texts().size();
    const size_t messages_before = syslog_.messages().size();

    Gate locked, done;
    std::optional<Child> holder;
    if (others_lock) {
      holder.emplace([&] {
        imacache::CacheWriteLock lock;
        if (!lock.owns()) return 1;
        locked.open();
        return done.wait() ? 0 : 2;
      });
      EXPECT_TRUE(locked.wait());
    }
    imacache::set_digest_threads(threads);
    Outcome out;
    out.result = action();
    imacache::set_digest_threads(true);
    if (holder) {
      done.open();
      EXPECT_EQ(holder->wait(), 0);
    }

    syslog_.settle(std::chrono::milliseconds(100));
    for (int b = 0; b < kBlocks; ++b) out.files.push_back(read_part(cache_->block_path(b)));
    out.meta.assign(reinterpret_cast<const uint8_t *>(&cache_->meta()),
                    reinterpret_cast<const uint8_t *>(&cache_->meta()) + sizeof(ima_cache_meta));
    const std::vector<std::string> lines = trace_texts();
    out.trace.assign(lines.begin() + static_cast<long>(lines_before), lines.end());
    const std::vector<std::string> messages = syslog_.messages();
    for (size_t i = messages_before; i < messages.size(); ++i) {
      out.messages.push_back(messages[i].substr(messages[i].find(": ") + 2));  // without the time stamp
    }
    return out;
  }

  std::vector<Bytes> files_;
  Bytes meta_;
  bool sign_ = false;
};

TEST_F(ChainThreads, SameFindingsInTheSameOrder) {
  const std::string block1 = cache_->block_path(1);
  // A byte of the chain hash chunk 151 carries: link 150 no longer matches.
  const auto altered = [&] {
    Digest carried{};
    std::memcpy(carried.data(), cache_->meta().kernel_block_hash[150], carried.size());
    const uint32_t begin = record_at(block1, 151);
    const Bytes record = read_part(block1, begin, 4 + record_length_at(block1, begin));
    const auto found = std::search(record.begin(), record.end(), carried.begin(), carried.end());
    ASSERT_NE(found, record.end());
    flip_byte(block1, begin + static_cast<uint32_t>(found - record.begin()) + 5);
    fix_block_digest(block1);
  };
  const auto digest_broken = [&] { flip_byte(block1, record_at(block1, 130) + 40); };
  const auto version_broken = [&] { flip_byte(block1, 34); };
  // A record length that runs past used_size, under a digest that matches.
  const auto length_past_used = [&] { length_past_used_size(block1, 180); };

  struct Case {
    const char *what;
    std::function<void()> damage;
    bool others_lock;
  };
  const Case cases[] = {
      {"altered chunk", altered, false},
      {"block digest broken, found when the chain walk opens it", digest_broken, true},
      {"header broken, found when the chain walk opens it", version_broken, true},
      {"record length past used_size", length_past_used, false},
  };
  std::vector<Outcome> outcomes;
  for (const Case &c : cases) {
    const Outcome alone = run(false, c.damage, c.others_lock);
    const Outcome beside = run(true, c.damage, c.others_lock);
    outcomes.push_back(beside);
    EXPECT_EQ(alone.result, beside.result) << c.what;
    for (int b = 0; b < kBlocks; ++b) EXPECT_TRUE(alone.files[b] == beside.files[b]) << c.what << " " << b;
    EXPECT_TRUE(alone.meta == beside.meta) << c.what;
    EXPECT_EQ(alone.trace, beside.trace) << c.what;
    EXPECT_EQ(alone.messages, beside.messages) << c.what;
    EXPECT_FALSE(alone.trace.empty()) << c.what;
  }
  // The case the deferred check exists for: the failed open ends the walk
  // before anything of block 1 is reported.
  const Outcome &failed = outcomes[1];
  EXPECT_EQ(std::count(failed.trace.begin(), failed.trace.end(), "open_cache_block(): Found invalid block " + block1),
            1);
  EXPECT_EQ(std::count(failed.trace.begin(), failed.trace.end(), "validate_all_chunks(): Valid Chunk"), 99);
}

class StartupReadings : public ChainThreads {
 protected:
  StartupReadings() { sign_ = true; }
};

TEST_F(StartupReadings, SameAsEachCheckReadingForItself) {
  const std::string block1 = cache_->block_path(1);
  const auto intact = [] {};
  // A byte inside the first chunk of block 1: its signature and the link
  // before it fail.
  const auto first_chunk_altered = [&] {
    flip_byte(block1, record_at(block1, 101) + 5000);
    fix_block_digest(block1);
  };
  const auto chunk_altered = [&] {
    flip_byte(block1, record_at(block1, 150) + 7000);
    fix_block_digest(block1);
  };
  const auto digest_broken = [&] { flip_byte(block1, record_at(block1, 130) + 40); };
  const auto length_past_used = [&] { length_past_used_size(block1, 180); };
  // Right after block 1 was closed: the write block has no file yet.
  const auto at_block_boundary = [&] {
    const std::string block2 = cache_->block_path(2);
    make_mutable(block2);
    ASSERT_EQ(unlink(block2.c_str()), 0);
    ima_cache_meta &meta = cache_->meta();
    meta.last_recorded_block = 200;
    meta.last_recorded_event = 200000;
    meta.blocks[2] = ima_cache_block_entry{};
  };
  const auto block_deleted_before = [&] {
    cache_->meta().deleted_blocks[0] = 1;
    cache_->meta().deleted_block_count = 1;
  };

  struct Case {
    const char *what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"intact", intact},
      {"first chunk of a block altered", first_chunk_altered},
      {"chunk altered", chunk_altered},
      {"block digest broken", digest_broken},
      {"record length past used_size", length_past_used},
      {"at a block boundary", at_block_boundary},
      {"block listed as deleted by an earlier walk", block_deleted_before},
  };
  for (const Case &c : cases) {
    const Outcome each = start_up(false, false, c.damage);
    for (const bool threads : {false, true}) {
      const Outcome shared = start_up(true, threads, c.damage);
      EXPECT_EQ(each.result, shared.result) << c.what;
      for (int b = 0; b < kBlocks; ++b) EXPECT_TRUE(each.files[b] == shared.files[b]) << c.what << " " << b;
      EXPECT_TRUE(each.meta == shared.meta) << c.what;
      EXPECT_EQ(each.trace, shared.trace) << c.what << (threads ? ", two threads" : "");
      EXPECT_EQ(each.messages, shared.messages) << c.what << (threads ? ", two threads" : "");
      EXPECT_FALSE(each.trace.empty()) << c.what;
    }
  }
}

// The readings serve what they are kept for: every block the chain walk
// enters and every first chunk the signature check takes, in an intact cache.
TEST_F(StartupReadings, ServeTheChainWalkAndTheSignatureCheck) {
  const imacache::CacheWriteLock lock;
  ASSERT_TRUE(lock.owns());
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  ASSERT_NE(imacache::current_readings(), nullptr);
  EXPECT_EQ(imacache::current_readings()->served(), 3u);
  imacache::validate_chunk_signature_on_startup();
  EXPECT_EQ(imacache::current_readings(), nullptr);
  EXPECT_EQ(trace_matching("Validation done for First chunk").size(), 3u);
  EXPECT_EQ(trace_matching("Succesfully verified signature").size(), 3u);
}

}  // namespace
}  // namespace imatest
