/*
 * Sets up the node a whole boot runs on, plus helpers for the meta block. The constructor keeps a
 * fixed order: it refuses to run outside the sandbox, writes the platform files and chip
 * credential, provides /harddisk: with an empty ima tree, and maps the digest table shared with
 * forked processes. It then boots the kernel and publishes block 1, and only after that checks
 * free space using that block's size. publish records each new block's SHA-256 before raising the
 * published count.
 */
#include "boot_node.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cache/lock_set.h"
#include "cache/meta_block.h"
#include "support/cache/test_cache.h"
#include "support/sandbox.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace fullboot {
namespace {

constexpr uint64_t kCreationSeconds = 1700000000;
constexpr uint64_t kReservedBlockBytes = 65100480;
constexpr uint64_t kMargin = 256ull << 20;  // statistics database, trace, floor scratch files

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("fullboot: " + what); }

// The real disk directory as "/harddisk:". It may hold nothing but what an
// earlier run left ("ima"), since everything in it is removed.
void mount_disk(const std::string &dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code form reports a missing path as false instead of throwing.
  if (!fs::is_directory(dir, ec)) fail(dir + " is not a directory (bind it into the sandbox with --bind-rw)");
  for (const auto &entry : fs::directory_iterator(dir)) {
    // Any entry other than ima stops the run before anything is mounted or removed.
    if (entry.path().filename() != "ima") fail(dir + " holds " + entry.path().filename().string() + ": use an empty directory");
  }
  // An existing mount point is fine, so mkdir's result is not checked.
  mkdir(kDisk, 0755);
  if (mount(dir.c_str(), kDisk, nullptr, MS_BIND, nullptr) != 0) {
    fail("cannot mount " + dir + " as " + kDisk + ": " + std::strerror(errno));
  }
}

// What the boot leaves on the disk at most: every block at its used size,
// one block reserved whole, and room for the rest.
void check_free_space(const Settings &settings, uint64_t block_file_bytes) {
  struct statvfs vfs {};
  if (statvfs(kDisk, &vfs) != 0) fail(std::string("statvfs ") + kDisk + ": " + std::strerror(errno));
  const uint64_t free_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
  const uint64_t chunk_bytes = block_file_bytes + 64;  // record length, codec fields
  // E.g. 200 blocks with 4000-byte kernel block files: 200 * 100 * 4064 * 1.02 = 82905600, plus
  // 65100480 and 268435456 of margin, about 0.42 GB.
  const uint64_t needed = uint64_t{settings.cache_blocks} * kChunksPerBlock * chunk_bytes * 102 / 100 +
                          kReservedBlockBytes + kMargin;
  std::printf("disk: %s%s%s, %.2f GB free, the boot needs about %.2f GB (kernel blocks of %.0f KB)\n", kDisk,
              settings.dir.empty() ? " (the sandbox's own)" : " = ", settings.dir.c_str(), free_bytes / 1e9,
              needed / 1e9, block_file_bytes / 1e3);
  std::fflush(stdout);
  if (free_bytes < needed) {
    fail("not enough free space on " + (settings.dir.empty() ? std::string(kDisk) : settings.dir) + ": " +
         std::to_string(free_bytes >> 20) + " MiB free, " + std::to_string(needed >> 20) + " MiB needed");
  }
}

kernelsim::Options kernel_options(const Settings &settings) {
  kernelsim::Options options;
  // Signing is on for every boot; verification_seconds throws on an unsigned block.
  options.sign = true;
  options.records = settings.records;
  options.creation_seconds = kCreationSeconds;
  return options;
}

}  // namespace

void remove_tree(const std::string &root) {
  if (!imatest::remove_tree(root)) fail("cannot remove " + root);
}

Node::Node(const Settings &settings) : kernel_(kernel_options(settings)) {
  if (!imatest::inside_sandbox()) fail("runs inside imasandbox only (scripts/fullboot)");
  imatest::write_file("/etc/tolva/platform/node_name", "rp0\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::write_file("/etc/tolva/attestation/qom_credential", "Hobraln728\n", 0600);
  imatest::write_file("/etc/tolva/debug/flags", "");
  if (qom_sim_set_credential("Init", "Hobraln728") != QOM_STATUS_OK) fail("cannot set the chip credential");
  if (!settings.dir.empty()) {
    mount_disk(settings.dir);
  } else {
    mkdir(kDisk, 0755);
  }
  // Starts from an empty cache even when an earlier run left one behind.
  remove_tree(std::string(kDisk) + "/ima");

  // Shared and anonymous, so processes forked later see the same table and counter as they grow.
  void *shared = mmap(nullptr, sizeof(Published), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) fail("cannot map the digest table");
  shared_ = static_cast<Published *>(shared);

  kernel_.boot();
  publish(1);
  // Comes after publish(1), which sets the block_file_bytes_ the estimate needs.
  check_free_space(settings, block_file_bytes_);
}

Node::~Node() {
  // Completed blocks may carry the immutable attribute, which only we clear.
  try {
    remove_tree(std::string(kDisk) + "/ima");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  munmap(shared_, sizeof(Published));
}

void Node::publish(uint32_t count) {
  kernel_.publish(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = shared_->published + 1;
    // The table holds indexes 0 to 20001, so block 20001 is the last one with room.
    if (n > kKernelBlocks + 1) fail("the kernel published past block 20001");
    const imatest::Bytes bytes = imatest::read_part(kernel_.block_path(static_cast<int32_t>(n)));
    if (bytes.empty()) fail("cannot read kernel block " + std::to_string(n));
    shared_->digests[n] = kernelsim::sha256(bytes);
    shared_->published = n;  // the digest first: a reader never sees a block without it
    // Keeps the size of the last block published, which check_free_space reads.
    block_file_bytes_ = bytes.size();
  }
}

std::string Node::cache_dir() const {
  const std::string ima = std::string(kDisk) + "/ima";
  for (const auto &entry : std::filesystem::directory_iterator(ima)) {
    if (entry.is_directory()) return entry.path().string();
  }
  // fail is noreturn, so no value is needed after it.
  fail("no cache directory under " + ima);
}

void remove_meta_object() {
  const key_t key = imacache::lock_set_key();
  // Without a key, no lock set is looked up; errors are ignored because either object may be
  // absent.
  if (key != -1) {
    // semget with size and flags 0 only opens an existing set.
    if (const int set = semget(key, 0, 0); set >= 0) (void)semctl(set, 0, IPC_RMID);
  }
  (void)shm_unlink(imacache::kMetaName);
}

MetaView read_meta() {
  MetaView view;
  const int fd = shm_open(imacache::kMetaName, O_RDONLY, 0);
  // With no object yet, present stays false and the fields stay 0.
  if (fd < 0) return view;
  void *mapped = mmap(nullptr, imacache::kMetaSize, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor, so the descriptor is closed at once.
  close(fd);
  if (mapped == MAP_FAILED) return view;
  const auto *meta = static_cast<const ima_cache_meta *>(mapped);
  view.present = true;
  view.cur_write_block = meta->cur_write_block;
  view.last_recorded_block = meta->last_recorded_block;
  view.last_recorded_event = meta->last_recorded_event;
  // The fields are copied out before the mapping is released.
  munmap(mapped, imacache::kMetaSize);
  return view;
}

}  // namespace fullboot
