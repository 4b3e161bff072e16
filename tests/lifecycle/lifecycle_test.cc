// The whole life of a cache on one node, with real processes: a cron drain
// fills it while the kernel publishes and frees, every process stops and the
// meta block goes, the next start rebuilds it from the block files and the
// statistics, an agent reads every event back verified, and a damaged block
// is found and passed over.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "kernelsim.h"
#include "store/validation.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"
#include "tolva/qom_sim.h"

namespace {

using imacache::g_meta;

constexpr uint32_t kKernelBlocks = 350;  // three full cache blocks and half of a fourth
constexpr uint32_t kPerRound = 25;

// A snapshot of what a rebuild must bring back.
struct Snapshot {
  uint8_t write_block = 0;
  uint32_t last_block = 0;
  uint64_t last_event = 0;
  uint64_t cron_runs = 0;
  uint32_t cron_success = 0;
  uint64_t cache_size = 0;
  std::vector<uint8_t> hashes;  // kernel blocks 1 .. 300, which the kernel no longer holds
  ima_cache_block_entry blocks[3];
};

Snapshot snapshot() {
  Snapshot s;
  s.write_block = g_meta->cur_write_block;
  s.last_block = g_meta->last_recorded_block;
  s.last_event = g_meta->last_recorded_event;
  s.cron_runs = g_meta->cron_runs;
  s.cron_success = g_meta->cron_success;
  s.cache_size = g_meta->cache_size;
  const auto *first = &g_meta->kernel_block_hash[0][0];
  s.hashes.assign(first, first + 300 * 32);
  std::memcpy(s.blocks, g_meta->blocks, sizeof s.blocks);
  return s;
}

// A cron run in a process of its own, as the cron program makes it.
int cron_drain() {
  imatest::Child cron([] {
    imatest::DiagSession diag;
    if (at_ima_cache_lib_init() != 1) return 10;
    return static_cast<int>(ima_cache_read_job(1));
  });
  return cron.wait(std::chrono::seconds(120));
}

// The agent's read from event 1 to the end: the first event of each chunk,
// and whether every chunk verified.
std::vector<uint64_t> read_everything(size_t &unverified) {
  std::vector<uint64_t> starts;
  qom_login login{};
  EXPECT_EQ(attestation_agent_qomc_app_login_internal(&login), 0u);
  const size_t failures_before = imatest::trace_matching("sign validation failed").size();
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  if (at_ima_cache_read_start(1, &record, &block, &offset, &fd, &login) == 1) {
    for (;;) {
      starts.push_back(static_cast<uint64_t>(record.start_event));
      tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
      if (at_ima_cache_read_next(&record, &block, &offset, &fd, &login) != 1) break;
    }
  }
  tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
  at_ima_cache_read_done(&block, &offset, &fd);
  attestation_agent_qomc_app_logout(&login);
  unverified = imatest::trace_matching("sign validation failed").size() - failures_before;
  return starts;
}

std::vector<uint64_t> chunk_starts(uint32_t first_chunk, uint32_t last_chunk) {
  std::vector<uint64_t> starts;
  for (uint32_t n = first_chunk; n <= last_chunk; ++n) starts.push_back(uint64_t{1000} * (n - 1) + 1);
  return starts;
}

void flip_byte(const std::string &path, long offset) {
  // A completed block is immutable: clear the attribute as an attacker or a
  // disk fault would get around it.
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(offset);
  char c = 0;
  file.read(&c, 1);
  c ^= 0x01;
  file.seekp(offset);
  file.write(&c, 1);
}

TEST(Lifecycle, DrainRestartRecoverReadAndDetect) {
  imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::write_file("/etc/tolva/attestation/qom_credential", "Hobraln728\n", 0600);
  ASSERT_EQ(qom_sim_set_credential("Init", "Hobraln728"), 1u);
  mkdir("/harddisk:", 0755);
  imatest::DiagSession diag;
  imatest::SyslogCapture syslog;

  kernelsim::Options options;
  options.sign = true;
  kernelsim::KernelSim kernel(options);
  kernel.boot();

  // The kernel publishes while cron drains; completed cache blocks free
  // their kernel blocks.
  for (uint32_t published = 0; published < kKernelBlocks; published += kPerRound) {
    kernel.publish(kPerRound);
    ASSERT_EQ(cron_drain(), 0);
  }
  ASSERT_EQ(kernelsim::KernelSim::free_log().size(), 3u);
  ASSERT_EQ(at_ima_cache_lib_init(), 1);
  const Snapshot before = snapshot();
  ASSERT_EQ(before.write_block, 3);
  ASSERT_EQ(before.last_block, kKernelBlocks);
  const std::string cache_dir = g_meta->cache_dir;

  // Every process stops and the meta block is gone, as after a restart of
  // the agent and cron; the block files and the statistics stay.
  munmap(g_meta, IMA_CACHE_META_SIZE);
  g_meta = nullptr;
  ASSERT_EQ(shm_unlink(IMA_CACHE_META_NAME), 0);

  imatest::Child restarted([&] {
    imatest::DiagSession child_diag;
    if (at_ima_cache_init() != 1) return 1;  // a process of its own: start-up runs again
    // Rebuilt from disk: the blocks the kernel freed, their hashes, the
    // cron statistics; the write block starts again from the kernel.
    if (g_meta->cur_write_block != 3 || g_meta->last_recorded_block != 300) return 2;
    if (std::memcmp(&g_meta->kernel_block_hash[0][0], before.hashes.data(), before.hashes.size()) != 0) return 3;
    if (std::memcmp(g_meta->blocks, before.blocks, sizeof before.blocks) != 0) return 4;
    if (g_meta->cron_success != before.cron_success) return 5;
    if (std::string(g_meta->cache_dir) != cache_dir) return 6;
    return 0;
  });
  ASSERT_EQ(restarted.wait(std::chrono::seconds(120)), 0);

  // Draining on re-adds the write block's chunks from the kernel; the agent
  // then reads every event from 1, each chunk verified.
  ASSERT_EQ(cron_drain(), 0);
  imatest::Child agent([&] {
    imatest::DiagSession child_diag;
    if (at_ima_cache_init() != 1) return 1;  // a process of its own: start-up runs again
    size_t unverified = 0;
    const std::vector<uint64_t> starts = read_everything(unverified);
    if (starts != chunk_starts(1, kKernelBlocks)) return 2;
    if (unverified != 0) return 3;
    if (imacache::validate_all_chunks() != 0) return 4;
    return 0;
  });
  ASSERT_EQ(agent.wait(std::chrono::seconds(180)), 0);
  EXPECT_TRUE(imatest::trace_matching("ERROR: corrupted chunk found").empty());
  EXPECT_TRUE(imatest::trace_matching("block corrupted").empty());

  // One byte of completed block 1 changes: the next validation finds it,
  // the block enters the deleted list, and readers pass over it.
  flip_byte(cache_dir + "/ima-cache-1", 100000);
  imatest::Child validator([] {
    imatest::DiagSession child_diag;
    if (at_ima_cache_init() != 1) return 1;  // a process of its own: start-up runs again
    if (validate_all_blocks() != 1) return 2;
    if (g_meta->deleted_block_count != 1 || g_meta->deleted_blocks[0] != 1) return 3;
    size_t unverified = 0;
    std::vector<uint64_t> expected = chunk_starts(1, 100);
    const std::vector<uint64_t> rest = chunk_starts(201, kKernelBlocks);
    expected.insert(expected.end(), rest.begin(), rest.end());
    if (read_everything(unverified) != expected) return 4;
    return 0;
  });
  EXPECT_EQ(validator.wait(std::chrono::seconds(180)), 0);
  EXPECT_TRUE(syslog.wait_for("MGBL-2-IMA_DISK_CORRUPT_BLOCK: Runtime integrity measurement is corrupt. Run time "
                              "integrity of the system cannot be determined : " +
                              cache_dir + "/ima-cache-1"));
}

}  // namespace
