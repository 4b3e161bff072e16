// The chain walk with each entered block's digest check on a second thread
// against the walk with every check done at the open: the same lines,
// messages, meta block and files, also when a check fails mid-walk and
// when a chunk is altered. (The block walk's own pairs are tested with the
// block store.)
#include <gtest/gtest.h>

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
#include "store/digest_threads.h"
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
    cache_->add(kChunks);
    for (int b = 0; b < kBlocks; ++b) files_.push_back(read_part(cache_->block_path(b)));
    meta_.assign(reinterpret_cast<const uint8_t *>(&cache_->meta()),
                 reinterpret_cast<const uint8_t *>(&cache_->meta()) + sizeof(ima_cache_meta));
  }
  void TearDown() override { imacache::set_digest_threads(true); }

  // The filled cache as it was, damaged by `damage`, walked with or without
  // the second thread; `others_lock` has another process hold the cache
  // write lock meanwhile (no block walk then, before or after a failed open).
  Outcome run(bool threads, const std::function<void()> &damage, bool others_lock) {
    for (int b = 0; b < kBlocks; ++b) {
      const std::string path = cache_->block_path(b);
      make_mutable(path);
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
    out.result = imacache::validate_all_chunks();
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
  const auto length_past_used = [&] {
    make_mutable(block1);
    const uint32_t length = 0x00100000;
    std::fstream file(block1, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(record_at(block1, 180));
    file.write(reinterpret_cast<const char *>(&length), sizeof length);
    ASSERT_TRUE(file.good());
    file.close();
    fix_block_digest(block1);
  };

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

}  // namespace
}  // namespace imatest
