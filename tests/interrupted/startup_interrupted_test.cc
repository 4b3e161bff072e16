// Start-up cut short or meeting what it should not trust: a builder of the
// meta block killed at each step of its build or rebuild, a lock set that
// vanished, a kernel that no longer tells where the cache stands, objects
// of another user and a shared block whose fields lie. Every process runs
// as the node runs them, each step in a process of its own.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "imacache/cache_lock.h"
#include "imacache/kernel.h"
#include "kernelsim.h"
#include "crash/kill_points.h"
#include "slow_lock_seam.h"
#include "store/block_format.h"
#include "store/store_support.h"
#include "support/diag_session.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "support/shared_meta.h"
#include "support/syslog_capture.h"

namespace interrupted {
namespace {

namespace fs = std::filesystem;
using kernelsim::KernelSim;

constexpr uint64_t kCreation = 1700000000;  // with node lc1: the store tests' cache directory
const std::string kCacheDir = storetest::kCacheDir;

// What a meta block says of the cache, for comparing two.
struct Summary {
  uint8_t write_block = 0;
  uint32_t last_block = 0;
  uint64_t last_event = 0;
  std::vector<uint8_t> table;   // the 200 block entries
  std::vector<uint8_t> hashes;  // the kernel block hash table
  uint64_t cache_size = 0;
  bool operator==(const Summary &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Summary &s) {
  return out << "{block " << int{s.write_block} << ", chunk " << s.last_block << ", event " << s.last_event << ", size "
             << s.cache_size << "}";
}

Summary summary_of(const ima_cache_meta &m) {
  const auto *table = reinterpret_cast<const uint8_t *>(m.blocks);
  const auto *hashes = reinterpret_cast<const uint8_t *>(m.kernel_block_hash);
  return Summary{m.cur_write_block,
                 m.last_recorded_block,
                 m.last_recorded_event,
                 std::vector<uint8_t>(table, table + sizeof m.blocks),
                 std::vector<uint8_t>(hashes, hashes + sizeof m.kernel_block_hash),
                 m.cache_size};
}

// The meta block object this process maps, as /proc/self/maps names it
// (an object removed since reads "(deleted)").
std::string mapped_meta_object() {
  std::istringstream maps(imatest::read_file("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(IMA_CACHE_META_PATH);
    if (at == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    fields >> range >> perms >> offset >> device >> inode;
    return inode + " " + line.substr(at);
  }
  return "none";
}

// The ids of every semaphore set there is.
std::vector<int> semaphore_sets() {
  std::vector<int> ids;
  std::istringstream table(imatest::read_file("/proc/sysvipc/sem"));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0;
    int id = -1;
    if (fields >> key >> id) ids.push_back(id);
  }
  return ids;
}

// The shared-memory object and every semaphore set gone, as after a reboot.
void remove_meta_block() {
  shm_unlink(IMA_CACHE_META_NAME);
  for (const int id : semaphore_sets()) semctl(id, 0, IPC_RMID);
}

class StartupInterrupted : public testing::Test {
 protected:
  void SetUp() override {
    imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
    imatest::write_file("/pkg/lib/libsysdb.so", "");
    kernelsim::Options options;
    options.sign = false;
    options.records = kernelsim::RecordShape::small;
    options.creation_seconds = kCreation;
    kernel_.emplace(options);
    kernel_->boot();
  }

  KernelSim &kernel() { return *kernel_; }

  // A process of its own that starts the library and runs `body` on it.
  static int process(const std::function<int()> &body = [] { return 0; }) {
    imatest::Child child([&] {
      imatest::DiagSession diag;
      if (at_ima_cache_init() != 1) return 90;
      return body();
    });
    return child.wait(std::chrono::seconds(120));
  }

  // The cron program: one start-up and one drain run.
  static int cron() {
    return process([] { return ima_cache_read_job(1) == 0 ? 0 : 91; });
  }

  // What a started process sees in the meta block.
  static std::optional<Summary> seen() {
    const std::string out = "/tmp/meta";
    fs::remove(out);
    if (process([&] {
          const auto *bytes = reinterpret_cast<const char *>(imacache::g_meta);
          imatest::write_file(out, std::string(bytes, sizeof(ima_cache_meta)));
          return 0;
        }) != 0) {
      return std::nullopt;
    }
    const std::string bytes = imatest::read_file(out);
    if (bytes.size() != sizeof(ima_cache_meta)) return std::nullopt;
    const auto meta = std::make_unique<ima_cache_meta>();
    std::memcpy(meta.get(), bytes.data(), sizeof(ima_cache_meta));
    return summary_of(*meta);
  }

  std::vector<std::string> damage_reports() { return syslog_.settled_with("IMA_DISK_"); }
  std::vector<std::string> messages_with(const std::string &text) { return syslog_.settled_with(text); }

  // Two closed cache blocks and a third being written; the kernel holds
  // only what the third holds.
  void fill_cache() {
    kernel().publish(205);
    ASSERT_EQ(cron(), 0);
    ASSERT_FALSE(fs::exists(kernel().block_path(200)));
    ASSERT_TRUE(fs::exists(kernel().block_path(201)));
  }

  imatest::SyslogCapture syslog_;
  std::optional<KernelSim> kernel_;
};

// The builder of a meta block is killed at each step of a rebuild after the
// processes stopped and the block was lost: the next start-up builds it
// again, and what it builds is what an undisturbed rebuild builds; nothing
// intact is reported damaged.
struct KillRow {
  const char *name;
  crash::KillPoint step;
  uint32_t n;
  bool fresh;  // a fresh boot (the directory is made) rather than a rebuild
};

const KillRow kKillRows[] = {
    {"Sizing", crash::KillPoint::build_sizing, 1, false},
    {"LockSet", crash::KillPoint::build_lock_set, 1, false},
    {"Directory", crash::KillPoint::build_directory, 1, true},
    {"RebuildReading", crash::KillPoint::rebuild_read, 2, false},
    {"RebuildPublishing", crash::KillPoint::rebuild_publish, 1, false},
};

void PrintTo(const KillRow &row, std::ostream *out) { *out << row.name; }

class BuilderKilled : public StartupInterrupted, public testing::WithParamInterface<KillRow> {};

TEST_P(BuilderKilled, NextStartUpBuildsItAgain) {
  if (GetParam().fresh) {
    kernel().publish(5);
  } else {
    fill_cache();
  }
  remove_meta_block();
  const std::optional<Summary> undisturbed = seen();
  ASSERT_TRUE(undisturbed);
  EXPECT_EQ(undisturbed->write_block, GetParam().fresh ? 0 : 2);
  EXPECT_EQ(undisturbed->last_block, GetParam().fresh ? 0u : 200u);

  remove_meta_block();
  if (GetParam().fresh) fs::remove_all(kCacheDir);
  imatest::Child builder([] {
    imatest::DiagSession diag;
    crash::arm(GetParam().step, GetParam().n);
    return at_ima_cache_init() == 1 ? 0 : 1;
  });
  ASSERT_EQ(builder.wait(std::chrono::seconds(120)), 128 + SIGKILL);

  const std::optional<Summary> rebuilt = seen();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, *undisturbed);
  EXPECT_EQ(process(), 0) << "a later process validates";
  EXPECT_EQ(cron(), 0);
  EXPECT_EQ(damage_reports(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, BuilderKilled, testing::ValuesIn(kKillRows),
                         [](const testing::TestParamInfo<KillRow> &row) { return std::string(row.param.name); });

// A builder that is slow to take its lock is not taken for a dead one: the
// process starting beside it waits for it or builds in its place, and both
// use one block and one lock set.
TEST_F(StartupInterrupted, SlowBuilderIsNotTakenForADeadOne) {
  kernel().publish(1);
  auto started = [](bool slow) {
    return [slow] {
      imatest::DiagSession diag;
      if (slow) delay_first_flock(std::chrono::seconds(3));
      if (at_ima_cache_init() != 1) return 1;
      imatest::write_file("/tmp/seen-" + std::to_string(getpid()),
                          std::to_string(imacache::g_meta->sem_id) + " " + mapped_meta_object());
      return 0;
    };
  };
  imatest::Child slow(started(true));
  ASSERT_TRUE(imatest::eventually([] { return fs::exists(IMA_CACHE_META_PATH); }));
  imatest::Child quick(started(false));
  EXPECT_EQ(quick.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(slow.wait(std::chrono::seconds(60)), 0);
  std::vector<std::string> seen;
  for (const auto &entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with("seen-")) seen.push_back(imatest::read_file(entry.path()));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0].find("deleted"), std::string::npos) << seen[0];
  EXPECT_EQ(semaphore_sets().size(), 1u);
}

// An operator's ipcrm of the lock set does not stop the cache for the rest
// of the boot: the next start-up makes it again and the cache goes on.
TEST_F(StartupInterrupted, VanishedLockSetIsMadeAgain) {
  kernel().publish(2);
  ASSERT_EQ(cron(), 0);
  int old_set = -1;
  ASSERT_EQ(process([] {
              imatest::write_file("/tmp/set", std::to_string(imacache::g_meta->sem_id));
              return 0;
            }),
            0);
  old_set = std::stoi(imatest::read_file("/tmp/set"));
  ASSERT_EQ(semctl(old_set, 0, IPC_RMID), 0);

  kernel().publish(1);
  EXPECT_EQ(cron(), 0);
  EXPECT_EQ(semaphore_sets().size(), 1u);
  EXPECT_EQ(process([] { return imacache::g_meta->last_recorded_block == 3 ? 0 : 1; }), 0);
}

// The set made again while a drain still holds the cache write lock on the
// old one: the cache directory's own lock keeps a second writer out until
// that drain lets go.
TEST_F(StartupInterrupted, LockSetMadeAgainLetsNoSecondWriterIn) {
  kernel().publish(1);
  ASSERT_EQ(cron(), 0);
  imatest::Gate holding, release;
  imatest::Child drain([&] {
    imatest::DiagSession diag;
    if (at_ima_cache_init() != 1 || check_and_update_cache_write_status(1) != 1) return 1;
    imatest::write_file("/tmp/set", std::to_string(imacache::g_meta->sem_id));
    holding.open();
    if (!release.wait()) return 2;
    clear_cache_write_status();
    return 0;
  });
  ASSERT_TRUE(holding.wait());
  ASSERT_EQ(semctl(std::stoi(imatest::read_file("/tmp/set")), 0, IPC_RMID), 0);
  EXPECT_EQ(process([] { return check_and_update_cache_write_status(1); }), 0) << "kept out";
  release.open();
  EXPECT_EQ(drain.wait(), 0);
  EXPECT_EQ(process([] { return check_and_update_cache_write_status(1); }), 1);
}

// The kernel no longer tells where the cache stands (every sealed block
// freed, block -1 gone or unusable): the running boot's cache is kept and
// the position comes from its block files.
struct KernelRow {
  const char *name;
  std::function<void(KernelSim &)> leave;  // what is left of block -1
};

const KernelRow kKernelRows[] = {
    {"UnsealedBlockMissing", [](KernelSim &k) { fs::remove(k.block_path(-1)); }},
    {"UnsealedBlockEmpty", [](KernelSim &k) { imatest::write_file(k.block_path(-1), ""); }},
    {"UnsealedBlockOversized",
     [](KernelSim &k) { imatest::write_file(k.block_path(-1), std::string(kernelsim::kBlockBufferSize, '\x0a')); }},
    {"UnsealedBlockMalformed", [](KernelSim &k) { imatest::write_file(k.block_path(-1), std::string(64, '\xff')); }},
};

void PrintTo(const KernelRow &row, std::ostream *out) { *out << row.name; }

class KernelSilent : public StartupInterrupted, public testing::WithParamInterface<KernelRow> {};

TEST_P(KernelSilent, RunningBootsCacheIsKept) {
  kernel().publish(100);
  ASSERT_EQ(cron(), 0);
  ASSERT_FALSE(fs::exists(kernel().block_path(1)));
  GetParam().leave(kernel());
  const std::string block0 = kCacheDir + "/ima-cache-0";
  const std::string before = imatest::read_file(block0);
  remove_meta_block();

  EXPECT_EQ(process([] {
              const ima_cache_meta &m = *imacache::g_meta;
              return m.cur_write_block == 1 && m.last_recorded_block == 100 && m.last_recorded_event == 100000 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(imatest::read_file(block0), before);
  kernel().publish(1);
  EXPECT_EQ(cron(), 0);
  EXPECT_EQ(process([] { return imacache::g_meta->last_recorded_block == 101 ? 0 : 1; }), 0);
  EXPECT_EQ(damage_reports(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BlockMinusOne, KernelSilent, testing::ValuesIn(kKernelRows),
                         [](const testing::TestParamInfo<KernelRow> &row) { return std::string(row.param.name); });

// A whole boot at the design limit: 200 closed blocks, the kernel past
// block 20000. Every process stopped and the meta block lost, the next
// start keeps the whole cache and its position.
TEST_F(StartupInterrupted, FullCacheWithTheKernelPastItIsKept) {
  fs::create_directories(kCacheDir);
  fs::permissions(kCacheDir, fs::perms::owner_all);
  for (uint32_t block = 0; block < 200; ++block)
    storetest::write_block({.block = block, .chunks = 100, .closed = true});
  kernel().skip_to(20001);
  kernel().publish(1);
  const std::string last = kCacheDir + "/ima-cache-199";
  const std::string before = imatest::read_file(last);

  EXPECT_EQ(process([] {
              const ima_cache_meta &m = *imacache::g_meta;
              return m.cur_write_block == 199 && m.last_recorded_block == 20000 && m.deleted_block_count == 0 ? 0 : 1;
            }),
            0);
  for (int block = 0; block < 200; ++block) EXPECT_TRUE(fs::exists(kCacheDir + "/ima-cache-" + std::to_string(block)));
  EXPECT_EQ(imatest::read_file(last), before);
}

}  // namespace
}  // namespace interrupted
