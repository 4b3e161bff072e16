// Faults of the cache's surroundings while the agent runs: its directory
// removed, its disk read-only or full, the chip reset between login and
// verification, a meta block of another size. Each row: the fault, the call
// that meets it, what that call gives and says, the state it leaves, and
// what the cache serves once the fault is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/meta.h"
#include "support/sandbox.h"
#include "tolva/qom_sim.h"
#include "write_seam.h"

namespace faulttest {
namespace {

using Chunks = std::vector<int32_t>;

constexpr const char *kDisk = "/harddisk:";

std::string block0() { return std::string(imatest::kTestCacheDir) + "/ima-cache-0"; }
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void mount_read_only(const char *dir) {
  ASSERT_EQ(mount(dir, dir, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

void mount_small_disk(const char *size) {
  const std::string options = std::string("size=") + size + ",mode=0755";
  ASSERT_EQ(mount("tmpfs", kDisk, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0) << std::strerror(errno);
  std::filesystem::create_directories(imatest::kTestCacheDir);
}

void unmount(const char *dir) { ASSERT_EQ(umount(dir), 0) << std::strerror(errno); }

struct EnvironmentRow {
  const char *name;
  bool sign;
  std::function<void(FaultFixture &)> fault;  // after chunks 1-2 are cached
  std::function<int(FaultFixture &)> act;
  int result;
  std::string line;                   // the trace line the call leaves (its start)
  std::vector<std::string> messages;  // syslog
  uint64_t last_event;                // last_recorded_event after the call
  bool block0_present;
  std::function<void(FaultFixture &)> recover;  // the fault is gone
  Chunks served;                                // then drained and read
};

const std::string kSignFailed =
    "MGBL-2-IMA_BLOCK_SIGN_VALIDATION_FAILED: Runtime integrity sign validation failed. Run time integrity of the "
    "system cannot be determined.";
const std::string kCacheFull =
    std::string("MGBL-2-IMA_DISK_CACHE_FULL: Not enough space. Consider freeing disk space. Disk Cache block cannot "
                "be allocated : ") +
    imatest::kTestCacheDir + "/ima-cache-0";

const std::string kWriteBlockLost =
    std::string("MGBL-3-IMA_DISK_LOST_BLOCK: IMA disk block is missing. Run time integrity of the system cannot be "
                "determined : ") +
    imatest::kTestCacheDir + "/ima-cache-0";

int drain(FaultFixture &) { return static_cast<int>(ima_cache_read_job(0)); }
int read_chunk_2(FaultFixture &f) { return f.read_at(1001).result; }
void nothing(FaultFixture &) {}

const EnvironmentRow kRows[] = {
    // The reader finds its write block gone and resets to the block's start;
    // the drain makes the directory again, tells the operator the write
    // block went with it, and drains it again from the kernel, which still
    // holds every block of the incomplete cache block: no restart needed.
    {"CacheDirectoryRemoved", false,
     [](FaultFixture &f) {
       f.cache().kernel().publish(1);
       std::filesystem::remove_all(imatest::kTestCacheDir);
     },
     read_chunk_2, 1, "restore_directory(): cache directory " + std::string(imatest::kTestCacheDir) + " is gone",
     {kWriteBlockLost}, 3000, true, nothing, {1, 2, 3}},
    {"ReadOnlyDisk", false,
     [](FaultFixture &f) {
       f.cache().kernel().publish(1);
       mount_read_only(imatest::kTestCacheDir);
     },
     drain, -1, "open_cache_block(): Failed to open block " + block0() + ": Read-only file system", {}, 2000, true,
     [](FaultFixture &) { unmount(imatest::kTestCacheDir); }, {1, 2, 3}},
    {"FullDiskAtBlockCreation", false,
     [](FaultFixture &f) {
       // A fresh cache on a disk with room for no block.
       std::filesystem::remove_all(imatest::kTestCacheDir);
       mount_small_disk("1m");
       f.meta() = ima_cache_meta{};
       std::strcpy(f.meta().cache_dir, imatest::kTestCacheDir);
       f.cache().kernel().boot();
       f.cache().kernel().publish(2);
     },
     drain, -1, "open_cache_block(): Cannot reserve block " + block0() + ": No space left on device",
     {kCacheFull}, 0,
     false,
     [](FaultFixture &) {
       unmount(kDisk);
       std::filesystem::create_directories(imatest::kTestCacheDir);
     },
     {1, 2}},
    {"FullDiskWhileFilling", false,
     [](FaultFixture &f) {
       f.cache().kernel().publish(1);
       fill_disk_at_next_write(100);
     },
     drain, -1, "write_chunk_to_cache(): Unable to write to fd", {kCacheFull}, 2000, true, nothing, {1, 2, 3}},
    // The expired login is renewed and the chunk verified.
    {"ChipResetBeforeVerification", true, [](FaultFixture &) { ASSERT_EQ(qom_sim_reset_chip(), QOM_STATUS_OK); },
     read_chunk_2, 1, "verify_block_signature(): Succesfully verified signature for ima block: 2", {}, 2000, true,
     nothing, {1, 2}},
    // No new login: the events are handed back unverified, as every failed
    // verification hands them back, and the trace and syslog say so.
    {"ChipResetAndLoginRefused", true,
     [](FaultFixture &) {
       ASSERT_EQ(qom_sim_reset_chip(), QOM_STATUS_OK);
       ASSERT_EQ(qom_sim_set_credential("Init", "another"), QOM_STATUS_OK);
     },
     read_chunk_2, 1, "read_events(): sign validation could not be done", {kSignFailed}, 2000, true,
     [](FaultFixture &f) {
       imatest::install_chip_credentials();
       ASSERT_EQ(attestation_agent_qomc_app_login_internal(&f.login()), 0u);
     },
     {1, 2}},
};

void PrintTo(const EnvironmentRow &row, std::ostream *out) { *out << row.name; }

class EnvironmentFault : public testing::TestWithParam<EnvironmentRow> {};

TEST_P(EnvironmentFault, MetAndRecovered) {
  const EnvironmentRow &row = GetParam();
  FaultFixture f(row.sign);
  f.cache().add(2);
  row.fault(f);
  if (testing::Test::HasFatalFailure()) return;

  EXPECT_EQ(row.act(f), row.result);
  const std::vector<std::string> lines = imatest::trace_matching(row.line);
  ASSERT_EQ(lines.size(), 1u) << row.line;
  EXPECT_EQ(lines[0].rfind(row.line, 0), 0u) << lines[0];
  EXPECT_EQ(f.messages(), row.messages);
  EXPECT_EQ(f.last_recorded_event(), row.last_event);
  EXPECT_EQ(exists(block0()), row.block0_present);
  EXPECT_TRUE(f.locks_free());

  row.recover(f);
  EXPECT_EQ(f.read_at(1).result, 1);
  EXPECT_EQ(f.served_chunks(), row.served);
  EXPECT_EQ(f.last_recorded_event(), 1000u * row.served.size());
  EXPECT_TRUE(f.locks_free());
}

INSTANTIATE_TEST_SUITE_P(Faults, EnvironmentFault, testing::ValuesIn(kRows), RowName());

// A meta block object that another build left behind, of another size: a
// later process must not map it (reading past its end would kill the
// process) and must say why it gives up.
struct MetaSizeRow {
  const char *name;
  off_t size;
};

void PrintTo(const MetaSizeRow &row, std::ostream *out) { *out << row.name; }

class ForeignMetaBlock : public testing::TestWithParam<MetaSizeRow> {};

TEST_P(ForeignMetaBlock, RefusedAtStartUp) {
  const MetaSizeRow &row = GetParam();
  FaultFixture f(false);
  f.cache().add(2);
  ASSERT_EQ(shm_unlink("ima_cache_meta"), 0);
  const int fd = shm_open("ima_cache_meta", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, row.size), 0);

  imatest::Child later([] { return at_ima_cache_init(); });
  EXPECT_EQ(later.wait(), 255) << "start-up gives -1";
  EXPECT_EQ(traced("load_shm_meta_block(): ima_cache_meta is " + std::to_string(row.size) +
                   " bytes, not the 644782 of a meta block"),
            1u);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, row.size) << "left as it was";
  EXPECT_TRUE(exists("/dev/shm/ima_cache_meta"));
  close(fd);
  EXPECT_EQ(f.served_chunks(), (Chunks{1, 2})) << "the mapped meta block and the cache are untouched";
  EXPECT_TRUE(f.locks_free());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ForeignMetaBlock,
                         testing::Values(MetaSizeRow{"Smaller", 4096}, MetaSizeRow{"Larger", 644782 + 4096}),
                         RowName());

}  // namespace
}  // namespace faulttest
