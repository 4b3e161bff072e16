// Library start-up in the sandbox: the creator's road on a fresh system, the
// later process's road, exclusive creation between processes, and the
// clean-up of a failed start.
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "imacache/cache_lock.h"
#include "kernelsim.h"
#include "support/diag_session.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "tolva/sysdb.h"

namespace {

namespace fs = std::filesystem;
using imacache::g_meta;

constexpr uint64_t kCreation = 1700000000;

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Keeps the permission bits and the setuid, setgid and sticky bits, so 0700 compares only against
// a directory with no special bits; a failed stat is reported with its path and gives a mode of 0.
unsigned mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The first line of /proc/sysvipc/sem is its header, so the line count less one is the number of
// sets: a header and one set give two newlines, so 1.
size_t semaphore_sets() {
  std::string table = imatest::read_file("/proc/sysvipc/sem");
  return static_cast<size_t>(std::count(table.begin(), table.end(), '\n')) - 1;
}

// Stores the value 7 under the given path below the ima-cache-data prefix, so start-up has a
// per-node item it may remove.
void set_item(const std::string &path) {
  sysdb_handle_t db = nullptr;
  ASSERT_EQ(_sysdb_bind(&db, "/oper/attestation/gl/ima-cache-data/", 0), 0u);
  const uint32_t value = 7;
  ASSERT_EQ(sysdb_item_set(db, path.c_str(), 1, &value, sizeof value, 1), 0u);
  _sysdb_unbind(db);
}

// Only whether the get succeeds matters; the buffer it returns is freed at once.
bool has_item(const std::string &path) {
  sysdb_handle_t db = nullptr;
  EXPECT_EQ(_sysdb_bind(&db, "/oper/attestation/gl/ima-cache-data/", 0), 0u);
  uint32_t type = 0, length = 0;
  void *value = nullptr;
  const bool found = sysdb_item_get(db, path.c_str(), &type, &value, &length, 0) == 0;
  free(value);
  _sysdb_unbind(db);
  return found;
}

// Every test starts with node name lc1 and an empty libsysdb stub, so the cache directory is named
// ima_cache_lc1-<boot time>.
class Startup : public testing::Test {
 protected:
  void SetUp() override {
    imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
    imatest::write_file("/pkg/lib/libsysdb.so", "");
  }

  // A kernel that has published `blocks` numbered blocks, block 0 made at kCreation.
  static kernelsim::KernelSim boot_kernel(uint32_t blocks, bool sign = false) {
    kernelsim::Options options;
    options.sign = sign;
    options.creation_seconds = kCreation;
    kernelsim::KernelSim kernel(options);
    kernel.boot();
    // With 0 blocks only boot runs, which in the directory-name test still gives the block 0 time.
    if (blocks > 0) kernel.publish(blocks);
    return kernel;
  }

  // Built with the fixture and destroyed after it, so it spans each test body and every trace
  // lookup in it.
  imatest::DiagSession diag_;
};

TEST_F(Startup, FreshSystemCreatesTheBlockAndThisBootsDirectory) {
  // The old boot directory of this node is made with a file inside, so removing it must take its
  // contents too.
  fs::create_directories("/harddisk:/ima/ima_cache_lc1-1600000000");
  imatest::write_file("/harddisk:/ima/ima_cache_lc1-1600000000/ima-cache-0", "old boot");
  // Same prefix lc1 but another node, since the name continues with 0; it must survive.
  fs::create_directories("/harddisk:/ima/ima_cache_lc10-1600000000");  // another node
  fs::create_directories("/harddisk:/ima/ima_cache_lc1-backup");       // not a boot's directory
  imatest::write_file("/harddisk:/ima/ima_cache_old_format/ima-cache-0", "older format");
  set_item("nodes/lc1/cache_size");
  set_item("nodes/lc10/cache_size");
  auto kernel = boot_kernel(1);

  ASSERT_EQ(at_ima_cache_lib_init(), 1);

  ASSERT_NE(g_meta, nullptr);
  EXPECT_EQ(g_meta->meta_size, IMA_CACHE_META_SIZE);
  EXPECT_EQ(g_meta->cur_write_block, 0);
  EXPECT_EQ(g_meta->last_recorded_block, 0u);
  EXPECT_EQ(g_meta->last_recorded_event, 0u);
  // With kCreation 1700000000 this is /harddisk:/ima/ima_cache_lc1-1700000000, the node name and
  // block 0's time.
  const std::string dir = "/harddisk:/ima/ima_cache_lc1-" + std::to_string(kCreation);
  EXPECT_STREQ(g_meta->cache_dir, dir.c_str());
  EXPECT_EQ(mode_of(dir), 0700u);

  EXPECT_FALSE(exists("/harddisk:/ima/ima_cache_lc1-1600000000"));
  EXPECT_TRUE(exists("/harddisk:/ima/ima_cache_lc10-1600000000"));
  EXPECT_TRUE(exists("/harddisk:/ima/ima_cache_lc1-backup"));
  // Both this node's old boot directory and the old-format directory go; the lc10 one and the
  // non-numeric backup one stay.
  EXPECT_FALSE(exists("/harddisk:/ima/ima_cache_old_format"));
  EXPECT_FALSE(has_item("nodes/lc1/cache_size"));
  EXPECT_TRUE(has_item("nodes/lc10/cache_size"));

  // Owner-only: no other user may corrupt the index or hold its locks.
  EXPECT_EQ(mode_of(IMA_CACHE_META_PATH), 0600u);
  semid_ds set{};
  // IPC_STAT fills set.sem_perm, whose mode holds the permission bits given when the set was made.
  ASSERT_EQ(semctl(static_cast<int>(g_meta->sem_id), 0, IPC_STAT, &set), 0);
  EXPECT_EQ(set.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(imatest::trace_matching("at_ima_cache_lib_init(): IMA cache initialised").size(), 1u);
}

// Underscores in the node name become hyphens; with no block 0 the time part is
// 18446744073709551615, the largest uint64_t value.
TEST_F(Startup, DirectoryNameFromNodeNameAndBootTime) {
  struct Case {
    const char *node;
    bool block0;
    const char *dir;
  } cases[] = {
      {"node_a_1", true, "/misc/disk1/ima/ima_cache_node-a-1-1700000000"},
      {"lc1", false, "/misc/disk1/ima/ima_cache_lc1-18446744073709551615"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    // Each case runs in its own child, so g_meta and the mapping of this process stay untouched
    // between cases.
    imatest::Child child([&] {
      imatest::write_file("/etc/tolva/platform/node_name", c.node);
      if (c.block0) boot_kernel(0);
      if (at_ima_cache_init() != 1) return 1;
      return std::string(g_meta->cache_dir) == c.dir && exists(c.dir) ? 0 : 2;
    });
    EXPECT_EQ(child.wait(), 0);
    // Each case starts from nothing again.
    shm_unlink(IMA_CACHE_META_NAME);
    fs::remove_all("/misc/disk1");
    fs::remove_all("/sys/kernel/security/tolva_ima/0");
  }
}

TEST_F(Startup, WithoutEitherDiskCreatesMiscDisk) {
  ASSERT_FALSE(exists("/harddisk:"));
  ASSERT_FALSE(exists("/misc/disk1"));
  auto kernel = boot_kernel(1);
  ASSERT_EQ(at_ima_cache_lib_init(), 1);
  EXPECT_EQ(mode_of("/misc/disk1/"), 0700u);
  // rfind with position 0 is a prefix test: it returns 0 only when cache_dir starts with the
  // expected path.
  EXPECT_EQ(std::string(g_meta->cache_dir).rfind("/misc/disk1/ima/ima_cache_lc1-", 0), 0u) << g_meta->cache_dir;
  EXPECT_EQ(imatest::trace_matching("create_path(): attempting to create /misc/disk1/").size(), 1u);
}

TEST_F(Startup, SecondInitDoesNothing) {
  auto kernel = boot_kernel(1);
  ASSERT_EQ(at_ima_cache_lib_init(), 1);
  // A byte copy of the whole meta block, to show the second call rewrote nothing.
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(g_meta),
                                    reinterpret_cast<uint8_t *>(g_meta) + IMA_CACHE_META_SIZE);
  const size_t lines = imatest::trace_texts().size();
  ima_cache_meta *mapping = g_meta;

  EXPECT_EQ(at_ima_cache_lib_init(), 1);
  EXPECT_EQ(g_meta, mapping);
  EXPECT_EQ(std::memcmp(before.data(), g_meta, IMA_CACHE_META_SIZE), 0);
  EXPECT_EQ(imatest::trace_texts().size(), lines);
}

TEST_F(Startup, LaterProcessSkipsValidationWhileADrainHoldsTheLock) {
  auto kernel = boot_kernel(1);
  ASSERT_EQ(at_ima_cache_lib_init(), 1);
  // Passing 1 takes the cache lock as a drain would, so the child below finds it held.
  ASSERT_EQ(check_and_update_cache_write_status(1), 1);  // a drain run in this process

  imatest::Child later([] { return at_ima_cache_init() == 1 ? 0 : 1; });
  EXPECT_EQ(later.wait(), 0);
  EXPECT_EQ(imatest::trace_matching("load_shm_meta_block(): cache validation not required as agent/cron is "
                                    "operating on cache")
                .size(),
            1u);
  EXPECT_TRUE(imatest::trace_matching("cache lock accquired for cache validation").empty());
  // Releases the lock so it does not outlast this test.
  clear_cache_write_status();
}

TEST_F(Startup, LaterProcessValidatesUnderTheLock) {
  auto kernel = boot_kernel(1);
  ASSERT_EQ(at_ima_cache_lib_init(), 1);
  imatest::Child later([] { return at_ima_cache_init() == 1 ? 0 : 1; });
  EXPECT_EQ(later.wait(), 0);
  EXPECT_EQ(imatest::trace_matching("load_shm_meta_block(): cache lock accquired for cache validation").size(), 1u);
  // Taking the lock with 0 succeeds only if the child gave it back after validating.
  EXPECT_EQ(check_and_update_cache_write_status(0), 1) << "the later process released the lock";
  clear_cache_write_status();
}

TEST_F(Startup, ChipRefusingEveryLoginStillStartsUp) {
  auto kernel = boot_kernel(1, /*sign=*/true);
  // A credential that the simulated chip rejects on every login.
  imatest::write_file("/etc/tolva/attestation/qom_credential", "not-the-password\n", 0600);
  ASSERT_EQ(at_ima_cache_lib_init(), 1);

  imatest::Child later([] { return at_ima_cache_init() == 1 ? 0 : 1; });
  // Sixty seconds allows for the login retries.
  EXPECT_EQ(later.wait(std::chrono::seconds(60)), 0);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    EXPECT_EQ(imatest::trace_matching("validate_chunk_signature_on_startup(): qom login failed, retry no : " +
                                      std::to_string(attempt))
                  .size(),
              1u);
  }
  EXPECT_EQ(imatest::trace_matching("validate_chunk_signature_on_startup(): Failed to login to qom").size(), 1u);
  EXPECT_EQ(imatest::trace_matching("load_shm_meta_block(): Sign validation failed").size(), 1u);
  // Only the last trace line is searched for the credential text.
  EXPECT_TRUE(imatest::trace_texts().back().find("not-the-password") == std::string::npos);
}

TEST_F(Startup, ProcessesStartingTogetherShareOneBlock) {
  auto kernel = boot_kernel(1);
  imatest::Gate go;
  std::vector<imatest::Child> starters;
  constexpr int kStarters = 4;
  // Each child blocks on the gate first, so all of them reach at_ima_cache_init at nearly the same
  // time.
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&] {
      if (!go.wait()) return 10;
      if (at_ima_cache_init() != 1) return 11;
      // Each child records its semaphore id and cache directory in a file named by its pid, so the
      // parent can compare what every process mapped.
      imatest::write_file("/tmp/seen-" + std::to_string(getpid()),
                          std::to_string(g_meta->sem_id) + " " + g_meta->cache_dir);
      return 0;
    });
  }
  // open is called once for each of the kStarters children.
  for (int i = 0; i < kStarters; ++i) go.open();
  for (auto &starter : starters) EXPECT_EQ(starter.wait(std::chrono::seconds(60)), 0);

  // One creation trace and one semaphore set show that the others attached to the block instead of
  // making their own.
  EXPECT_EQ(imatest::trace_matching("load_shm_meta_block(): Created IMA cache block with id").size(), 1u)
      << "exactly one creator";
  EXPECT_EQ(semaphore_sets(), 1u);
  std::vector<std::string> seen;
  for (const auto &entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().rfind("seen-", 0) == 0) seen.push_back(imatest::read_file(entry.path()));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kStarters));
  // Identical text means every process saw the same semaphore id and directory.
  for (const std::string &s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_NE(seen.front().find("ima_cache_lc1-"), std::string::npos) << seen.front();
}

TEST_F(Startup, FailedCreatorRemovesWhatItMadeAndTheNextStartsClean) {
  auto kernel = boot_kernel(1);
  // Forty characters make building the cache directory name fail after the block was created.
  imatest::write_file("/etc/tolva/platform/node_name", std::string(40, 'n'));  // too long to be had
  EXPECT_EQ(at_ima_cache_lib_init(), -1);
  EXPECT_EQ(g_meta, nullptr);
  EXPECT_FALSE(exists(IMA_CACHE_META_PATH));
  EXPECT_EQ(semaphore_sets(), 0u);
  EXPECT_EQ(imatest::trace_matching("create_path(): platform get node name failed ").size(), 1u);
  EXPECT_EQ(imatest::trace_matching("at_ima_cache_lib_init(): IMA Cache init failed").size(), 1u);

  imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
  EXPECT_EQ(at_ima_cache_lib_init(), 1);
  // Two creation traces: the failed start's block, removed again, and this one.
  EXPECT_EQ(imatest::trace_matching("Created IMA cache block with id").size(), 2u);
}

}  // namespace
