/*
 * Sets up the sandboxed node once, then for each round wipes what the last round left and boots a
 * new kernel simulator whose seed and creation time come from the round number. After each
 * publish, World hashes the new block files at once, so their digests outlive the files the kernel
 * later frees. Because of the placeholder that new_round puts at index 0, digests_ is indexed by
 * kernel block number. lock_state reports each semaphore's value and its two waiter counts.
 */
#include "crash_world.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cache/lock_set.h"
#include "cache/meta_block.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace crash {
namespace {

constexpr uint64_t kFirstBoot = 1700000000;
constexpr const char *kDisk = "/harddisk:";
constexpr const char *kSysdbDir = "/var/lib/tolva/sysdb";

kernelsim::Options kernel_options(uint32_t round) {
  kernelsim::Options options;
  options.sign = true;
  options.records = kernelsim::RecordShape::small;
  // Seed is round + 1, so round 0 runs with seed 1 and each round gets its own seed.
  options.seed = round + 1;
  // Creation time steps by 3600 per round: round 3 boots at kFirstBoot + 10800.
  options.creation_seconds = kFirstBoot + uint64_t{round} * 3600;
  return options;
}

void remove_tree(const char *root) {
  if (!imatest::remove_tree(root)) throw std::runtime_error(std::string("crash: cannot remove ") + root);
}

kernelsim::Digest file_digest(const std::string &path) {
  const imatest::Bytes bytes = imatest::read_part(path);
  // An empty read counts as a failure, so an empty block file throws just as a missing one does.
  if (bytes.empty()) throw std::runtime_error("crash: cannot read " + path);
  return kernelsim::sha256(bytes);
}

int lock_set_id() {
  const key_t key = imacache::lock_set_key();
  // With zero flags semget only looks up an existing set, so this is -1 when no set exists or no
  // key could be made.
  return key == -1 ? -1 : semget(key, 0, 0);
}

}  // namespace

World::World() : kernel_(kernel_options(0)) {
  if (!imatest::inside_sandbox()) throw std::runtime_error("crash: runs inside imasandbox only");
  imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::write_file("/etc/tolva/attestation/qom_credential", "Hobraln728\n", 0600);
  if (qom_sim_set_credential("Init", "Hobraln728") != QOM_STATUS_OK) {
    throw std::runtime_error("crash: cannot set the chip credential");
  }
}

void World::new_round(uint32_t round) {
  remove_meta_object();
  remove_tree(kDisk);
  remove_tree(kSysdbDir);
  std::remove(imatest::kTraceFile);
  // Recreated empty only after the old tree is gone, so a round never sees the previous round's
  // cache files.
  if (mkdir(kDisk, 0755) != 0) throw std::runtime_error("crash: cannot make the disk directory");
  kernel_ = kernelsim::KernelSim(kernel_options(round));
  kernel_.boot();
  // One placeholder only: published() becomes 0 and block n's digest will sit at index n.
  digests_.assign(1, kernelsim::Digest{});
}

void World::publish(uint32_t count) {
  // With 5 published and count 3, blocks 6, 7 and 8 are hashed.
  const uint32_t first = published() + 1;
  kernel_.publish(count);
  for (uint32_t n = first; n < first + count; ++n) {
    digests_.push_back(file_digest(kernel_.block_path(static_cast<int32_t>(n))));
  }
}

void World::remove_meta_object() {
  // Failures are ignored, so calling this when nothing is left is harmless.
  if (const int set = lock_set_id(); set >= 0) (void)semctl(set, 0, IPC_RMID);
  (void)shm_unlink(imacache::kMetaName);
}

std::vector<int> lock_state() {
  std::vector<int> state;
  const int set = lock_set_id();
  if (set < 0) return state;
  for (int n = 0; n < imacache::kLockSemaphores; ++n) {
    // Three entries per semaphore: its value, the processes waiting for it to rise, and those
    // waiting for zero.
    state.push_back(semctl(set, n, GETVAL));
    state.push_back(semctl(set, n, GETNCNT));
    state.push_back(semctl(set, n, GETZCNT));
  }
  return state;
}

}  // namespace crash
