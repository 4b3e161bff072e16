// The drain cut short between two of its writes, or meeting a write that
// fails: each case leaves the state a kill at that point leaves (by killing
// a drain process at a seam, or by writing that state), then runs the drain
// again and checks what the cache holds, serves, counts and asks the kernel
// to free. Nothing is lost, nothing is counted twice, nothing intact is
// reported damaged, and the kernel frees only what a closed block holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "kernel/drain_fixture.h"
#include "kernelsim.h"
#include "reader/cursor.h"
#include "reader/event_reader.h"
#include "store/block_format.h"
#include "store/validation.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "write_seam.h"

namespace interrupted {
namespace {

using Blocks = std::vector<int32_t>;
using kernelsim::KernelSim;

constexpr uint32_t kFailed = 0xFFFFFFFFu;

std::string block_file(int block) {
  return std::string(kerneltest::kDrainCacheDir) + "/ima-cache-" + std::to_string(block);
}

// 1, 2, ..., n.
Blocks up_to(int32_t first, int32_t last) {
  Blocks out;
  for (int32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

struct Cursor {
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  ~Cursor() { at_ima_cache_read_done(&block, &offset, &fd); }
};

struct Record {
  IMACacheChunk chunk{};
  ~Record() { tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr); }
  IMACacheChunk *fresh() {
    tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr);
    chunk = IMACacheChunk{};
    return &chunk;
  }
};

int32_t number_of(const IMACacheChunk &chunk) {
  const imatest::SignedBlock block = imatest::unpack_block({chunk.block_data.data, chunk.block_data.len});
  return block && block->block ? block->block->block_number : -1;
}

void flip_byte(const std::string &path, size_t at) {
  std::string bytes = imatest::read_file(path);
  bytes.at(at) ^= 0x01;
  imatest::write_file(path, bytes, 0600);
}

class Interrupted : public kerneltest::DrainTest {
 protected:
  // The kernel block of every chunk the cache serves from its first on.
  Blocks served() {
    Blocks out;
    imacache::ChunkCursor cursor;
    imacache::ChunkRecord record;
    for (int read = cursor.start(record); read != 0 && out.size() <= 20000; read = cursor.next(record)) {
      if (read != 1) {
        out.push_back(-1);
        if (!cursor.is_open()) break;
        continue;
      }
      const imatest::SignedBlock block = imatest::unpack_block({record->block_data.data, record->block_data.len});
      out.push_back(block && block->block ? block->block->block_number : -1);
    }
    return out;
  }

  std::vector<std::string> messages_with(const std::string &text) { return syslog_.settled_with(text); }

  // What the chain walk finds wrong with the cache.
  std::vector<std::string> chain_findings() {
    const size_t before = messages_with("IMA_DISK_CORRUPT").size();
    EXPECT_EQ(imacache::validate_all_chunks(), 0);
    std::vector<std::string> found = messages_with("IMA_DISK_CORRUPT");
    found.erase(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(before));
    return found;
  }

  void set_position(uint8_t block, uint32_t last_block) {
    const imacache::MetaWriteGuard hold;
    meta().cur_write_block = block;
    meta().last_recorded_block = last_block;
    meta().last_recorded_event = uint64_t{last_block} * 1000;
  }

  bool kernel_holds(int64_t n) { return access(kernel().block_path(static_cast<int32_t>(n)).c_str(), F_OK) == 0; }

  uint64_t files_size() {
    uint64_t total = 0;
    for (const auto &entry : std::filesystem::directory_iterator(kerneltest::kDrainCacheDir)) {
      if (entry.path().filename().string().starts_with("ima-cache-") && entry.is_regular_file()) {
        total += entry.file_size();
      }
    }
    return total;
  }
};

// The close's header write fails: the block is not confirmed on disk, so
// nothing is sealed, advanced past or freed; the next run finishes it.
TEST_F(Interrupted, CloseNotConfirmedOnDiskFreesNothingAndTheNextRunFinishesIt) {
  kernel().publish(100);
  fail_closing_header_write();
  ima_cache_read_job(1);
  EXPECT_EQ(KernelSim::free_log(), std::vector<std::string>{});
  EXPECT_TRUE(kernel_holds(1));
  EXPECT_EQ(meta().cur_write_block, 0);

  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(KernelSim::free_log(),
            std::vector<std::string>{"free count=100 flag=1 result=0 freed=100 first=1 last=100"});
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_EQ(served(), up_to(1, 100));
  EXPECT_EQ(chain_findings(), std::vector<std::string>{});
}

// A kernel that takes a free request and acts on it later must not be asked
// again meanwhile: a second request would free the write block's kernel
// blocks, which are cached nowhere else.
TEST_F(Interrupted, FreeRequestIsNotRepeatedBeforeTheKernelActs) {
  kernel().publish(103);
  KernelSim::set_free_deferred(true);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(KernelSim::free_log(), std::vector<std::string>{"free count=100 flag=1 result=0 deferred"});
  // The kernel acts: now a request is due again only for a block closed later.
  KernelSim::set_free_deferred(false);
  for (int n = 1; n <= 100; ++n) std::filesystem::remove(kernel().block_path(n));
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(KernelSim::free_log().size(), 1u);
  EXPECT_EQ(served(), up_to(1, 103));
}

// States a kill inside a meta write section leaves, the block files being
// right: the next run sets the counters from the write block's header.
struct CountRow {
  const char *name;
  std::function<void(ima_cache_meta &)> cut;  // after chunks 1-3 are cached
};

const CountRow kCountRows[] = {
    {"TableEntryNotCounted", [](ima_cache_meta &m) { m.blocks[0].event_count = 2000; }},
    {"LastBlockNotSet", [](ima_cache_meta &m) { m.last_recorded_block = 2; }},
    {"ChainHashNotStored", [](ima_cache_meta &m) { std::memset(m.kernel_block_hash[2], 0, 32); }},
    {"EventsNotCounted",
     [](ima_cache_meta &m) {
       m.last_recorded_event = 2000;
       m.blocks[0].event_count = 2000;
     }},
    // A validation's reset of the write block, cut short after its first field.
    {"ResetCutShort", [](ima_cache_meta &m) { m.last_recorded_block = 0; }},
};

void PrintTo(const CountRow &row, std::ostream *out) { *out << row.name; }

class CountCutShort : public Interrupted, public testing::WithParamInterface<CountRow> {};

TEST_P(CountCutShort, NextRunSetsTheCountersFromTheHeader) {
  kernel().publish(3);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  {
    const imacache::MetaWriteGuard hold;
    GetParam().cut(meta());
  }
  kernel().publish(1);
  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(meta().last_recorded_block, 4u);
  EXPECT_EQ(meta().last_recorded_event, 4000u);
  EXPECT_EQ(meta().blocks[0].start_event, 1u);
  EXPECT_EQ(meta().blocks[0].event_count, 4000u);
  EXPECT_EQ(served(), up_to(1, 4));
  EXPECT_EQ(chain_findings(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cut, CountCutShort, testing::ValuesIn(kCountRows),
                         [](const testing::TestParamInfo<CountRow> &row) { return std::string(row.param.name); });

// Validation removed a damaged write block and died before resetting the
// counters: the block must not be made again empty behind the counted
// chunks, which would skip them (the kernel frees them once it is closed).
TEST_F(Interrupted, CountedWriteBlockThatIsMissingIsNotMadeAgainEmpty) {
  kernel().publish(3);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  ASSERT_EQ(std::remove(block_file(0).c_str()), 0);
  kernel().publish(1);
  ima_cache_read_job(1);
  ima_cache_read_job(1);
  EXPECT_EQ(served(), up_to(1, 4));
  EXPECT_EQ(meta().last_recorded_event, 4000u);
}

// A close that asked the kernel to free before the block's 100th chunk was
// counted (the order of an earlier build), killed in between: the chunk's
// kernel block is gone from the kernel, so the counters and its chain hash
// come from the closed block, and the drain goes on behind it.
TEST_F(Interrupted, LastChunkOfAClosedBlockCountedFromTheFileWhenTheKernelFreedIt) {
  kernel().publish(100);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  ASSERT_FALSE(kernel_holds(100));
  {
    const imacache::MetaWriteGuard hold;
    meta().last_recorded_block = 99;
    meta().last_recorded_event = 99000;
    meta().blocks[0].event_count = 99000;
    std::memset(meta().kernel_block_hash[99], 0, 32);
  }
  kernel().publish(2);
  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(meta().last_recorded_block, 102u);
  EXPECT_EQ(served(), up_to(1, 102));
  EXPECT_EQ(chain_findings(), std::vector<std::string>{});
}

// A drain killed while it zero-fills a new block: what it leaves must not
// look like a damaged block, nor be counted.
TEST_F(Interrupted, BlockCreationKilledInItsZeroFillLeavesNothingDamaged) {
  kernel().publish(2);
  imatest::Child drain([] {
    kill_at_zero_write(30);  // midway through the fill
    ima_cache_read_job(1);
    return 0;
  });
  ASSERT_EQ(drain.wait(), 128 + SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(block_file(0)));

  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(messages_with("IMA_DISK_CORRUPT"), std::vector<std::string>{});
  EXPECT_EQ(served(), up_to(1, 2));
  EXPECT_EQ(meta().cache_size, files_size());
  EXPECT_EQ(meta().cache_size, imacache::CACHE_BLOCK_FILE_SIZE);
}

// The last block is closed but the kernel refused to free its blocks: it
// stays current (there is no block after it), and the next run asks again.
// Kernel block 20001 then cannot be cached, and the operator is told once a
// run how many kernel blocks the cache leaves behind.
TEST_F(Interrupted, LastBlockWhoseFreeWasRefusedIsFreedByTheNextRun) {
  kernel().skip_to(19901);
  kernel().publish(100);
  set_position(199, 19900);
  KernelSim::set_free_failure(true);
  EXPECT_EQ(ima_cache_read_job(1), 0u);
  EXPECT_EQ(meta().cur_write_block, 199);
  EXPECT_TRUE(kernel_holds(19901));

  KernelSim::set_free_failure(false);
  kernel().publish(1);
  EXPECT_EQ(ima_cache_read_job(1), kFailed);
  EXPECT_FALSE(kernel_holds(19901));
  EXPECT_TRUE(kernel_holds(20001));
  EXPECT_EQ(meta().cur_write_block, 199);
  EXPECT_EQ(meta().last_recorded_block, 20000u);
  EXPECT_EQ(messages_with("IMA_KERNEL_DRAIN_FAIL: 1 IMA kernel blocks failed to drain").size(), 1u);
  EXPECT_EQ(ima_cache_read_job(1), kFailed);
  EXPECT_EQ(messages_with("IMA_KERNEL_DRAIN_FAIL: 1 IMA kernel blocks failed to drain").size(), 2u);
  EXPECT_EQ(KernelSim::free_log().size(), 2u) << "the refused one and the one that freed";
}

// The chain walk meets a chunk on disk that the meta block does not count
// yet (an append between its digest and its count, or killed there): its
// chain hash is not stored, so the chunk before it cannot be checked, and
// is not reported damaged.
TEST_F(Interrupted, ChunkNotCountedYetLeavesTheOneBeforeItUnchecked) {
  kernel().publish(4);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  {
    const imacache::MetaWriteGuard hold;
    meta().last_recorded_block = 3;
    meta().last_recorded_event = 3000;
    meta().blocks[0].event_count = 3000;
    std::memset(meta().kernel_block_hash[3], 0, 32);
  }
  EXPECT_EQ(chain_findings(), std::vector<std::string>{});
}

// A reader open on the write block while validation drops that block as
// damaged and the drain makes it again: the reader goes on in the new file
// behind the chunks it has, and gets every chunk once.
TEST_F(Interrupted, ReaderOverABlockMadeAgainGetsEveryChunkOnce) {
  kernel().publish(3);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  Blocks got;
  Cursor cursor;
  Record record;
  ASSERT_EQ(at_ima_cache_read_start(1, record.fresh(), &cursor.block, &cursor.offset, &cursor.fd, nullptr), 1);
  got.push_back(number_of(record.chunk));
  while (at_ima_cache_read_next(record.fresh(), &cursor.block, &cursor.offset, &cursor.fd, nullptr) == 1) {
    got.push_back(number_of(record.chunk));
  }
  ASSERT_EQ(got, up_to(1, 3));

  // A byte of the block changes: the next validation drops it, the drain
  // fills it again from the kernel.
  flip_byte(block_file(0), 200);
  ASSERT_EQ(validate_all_blocks(), 1);
  ASSERT_FALSE(std::filesystem::exists(block_file(0)));
  kernel().publish(2);
  while (at_ima_cache_read_next(record.fresh(), &cursor.block, &cursor.offset, &cursor.fd, nullptr) == 1) {
    got.push_back(number_of(record.chunk));
  }
  EXPECT_EQ(got, up_to(1, 5));
}

// A record at or past the header's used_size may be half written: the
// agent's reader reads nothing there and stays, so that it reads the record
// once the writer has finished it.
TEST_F(Interrupted, RecordNotYetCountedInTheHeaderIsReadOnceItIs) {
  kernel().publish(3);
  ASSERT_EQ(ima_cache_read_job(1), 0u);
  const std::string path = block_file(0);
  const std::string whole = imatest::read_file(path);
  imacache::block_header header;
  std::memcpy(&header, whole.data(), sizeof header);
  const uint32_t end = header.used_size;
  uint32_t third = imacache::BLOCK_HEADER_SIZE;
  for (int k = 0; k < 2; ++k) {
    uint32_t length = 0;
    std::memcpy(&length, whole.data() + third, sizeof length);
    third += imacache::kRecordLengthSize + length;
  }
  // Record 3 half written, the header still that of two records.
  std::string half = whole;
  std::fill(half.begin() + (third + end) / 2, half.begin() + end, '\0');
  imacache::block_header before = header;
  before.used_size = third;
  std::memcpy(half.data(), &before, sizeof before);
  imatest::write_file(path, half, 0600);

  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 1);
  Record record;
  EXPECT_EQ(imacache::read_events(third, fd, record.fresh(), nullptr), 0);
  imatest::write_file(path, whole, 0600);
  EXPECT_EQ(imacache::read_events(third, fd, record.fresh(), nullptr), 1);
  EXPECT_EQ(number_of(record.chunk), 3);
  close(fd);
}

}  // namespace
}  // namespace interrupted
