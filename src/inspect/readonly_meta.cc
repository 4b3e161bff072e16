/*
 * Attaches to the shared meta block for inspection without starting the library.
 * attach_meta_readonly opens the object read-only and checks its type, owner, mode and size on
 * that descriptor. It then waits, within a bound, for any creator's flock, maps the object
 * PROT_READ and checks its bounds. Finally it takes sem_id from the mapping and checks that
 * semaphore set's owner, mode and size. The InspectedMeta it returns owns the descriptor and the
 * mapping. snapshot() copies the block under the set's read lock and checks the copy's bounds
 * again, because the mapping can change after the attach.
 */
#include "inspect/readonly_meta.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "cache/cache_lock.h"
#include "cache/lock_set.h"
#include "cache/meta_block.h"

namespace imacache {
namespace {

// A creator holds its flock while it builds the block; an inspector waits
// this long for it before saying so.
constexpr auto kBuildWait = std::chrono::seconds(2);
// With the two-second wait, this gives about a hundred tries before being_built is reported.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Only the permission bits are shown, so a mode of 0100600 is shown as "0600".
std::string mode_text(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

// A failed attach never carries an InspectedMeta, only a status and a reason.
AttachResult refuse(AttachStatus status, std::string reason) {
  AttachResult result;
  result.status = status;
  result.reason = std::move(reason);
  return result;
}

// The owner and access checks, on the open descriptor.
std::optional<AttachResult> check_object(int fd) {
  // Returns nothing when every check passes. A wrong type, owner or mode makes the object
  // untrusted, while a wrong size makes it damaged.
  struct stat st {};
  if (fstat(fd, &st) != 0) return refuse(AttachStatus::failed, std::string("fstat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(AttachStatus::untrusted, "it is not a regular shared-memory object");
  if (st.st_uid != geteuid()) {
    return refuse(AttachStatus::untrusted, "it is owned by uid " + std::to_string(st.st_uid) +
                                               ", not by this user (uid " + std::to_string(geteuid()) + ")");
  }
  if ((st.st_mode & 077) != 0) {
    return refuse(AttachStatus::untrusted, "its mode " + mode_text(st.st_mode) + " gives group or others access");
  }
  if (st.st_size != static_cast<off_t>(kMetaSize)) {
    return refuse(AttachStatus::damaged,
                  "it holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kMetaSize));
  }
  return std::nullopt;
}

// Waits, bounded, until no creator holds the object's flock.
bool wait_until_built(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kBuildWait;
  for (;;) {
    // A non-blocking shared lock succeeds only while no process holds the exclusive lock. It is
    // released at once, because the wait only needs to know that the lock is free.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return true;  // flock unsupported: nothing to wait for
    // EINTR is not a failure: the loop sleeps and tries again, like a lock that is still held,
    // until the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<AttachResult> check_bounds(const ima_cache_meta &meta) {
  if (meta.meta_size != kMetaSize) return refuse(AttachStatus::damaged, "its meta_size field is not set");
  if (meta.cur_write_block >= kCacheBlocks) {
    return refuse(AttachStatus::damaged,
                  "its write block " + std::to_string(meta.cur_write_block) + " is out of range");
  }
  // A count equal to kCacheBlocks passes, while any count above it is refused.
  if (meta.deleted_block_count > kCacheBlocks)
    return refuse(AttachStatus::damaged, "its deleted-block count is out of range");
  // The directory must end inside the array, so later string use of cache_dir stays within the
  // block.
  if (std::memchr(meta.cache_dir, '\0', sizeof meta.cache_dir) == nullptr) {
    return refuse(AttachStatus::damaged, "its cache directory is not terminated");
  }
  return std::nullopt;
}

std::optional<AttachResult> check_lock_set(int set) {
  semid_ds ds{};
  union semun {
    int val;
    semid_ds *buf;
    unsigned short *array;
  } arg{};
  arg.buf = &ds;
  // EACCES means the set exists but may not be read, so it is untrusted. Any other failure is
  // taken to mean the set does not exist.
  if (set < 0 || semctl(set, 0, IPC_STAT, arg) != 0) {
    if (errno == EACCES)
      return refuse(AttachStatus::untrusted, "its semaphore set " + std::to_string(set) + " may not be read");
    return refuse(AttachStatus::damaged, "its semaphore set " + std::to_string(set) + " does not exist");
  }
  const uid_t me = geteuid();
  // Both the owner and the creator must be the effective user, because the owner alone can be
  // changed after creation.
  if (ds.sem_perm.uid != me || ds.sem_perm.cuid != me) {
    return refuse(AttachStatus::untrusted, "its semaphore set " + std::to_string(set) + " belongs to uid " +
                                               std::to_string(ds.sem_perm.uid) + " (created by uid " +
                                               std::to_string(ds.sem_perm.cuid) + "), not to this user");
  }
  if ((ds.sem_perm.mode & 077) != 0) {
    return refuse(AttachStatus::untrusted,
                  "its semaphore set's mode " + mode_text(ds.sem_perm.mode) + " gives group or others access");
  }
  if (ds.sem_nsems != static_cast<unsigned long>(kLockSemaphores)) {
    return refuse(AttachStatus::damaged, "its semaphore set holds " + std::to_string(ds.sem_nsems) +
                                             " semaphores, not " + std::to_string(kLockSemaphores));
  }
  return std::nullopt;
}

}  // namespace

// The source is left with descriptor -1 and a null map, so its destructor releases nothing. sem_id
// is only an identifier and is simply copied.
InspectedMeta::InspectedMeta(InspectedMeta &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), map_(std::exchange(other.map_, nullptr)), sem_id_(other.sem_id_) {}

// The mapping is always kMetaSize bytes, the same length that mmap was given.
InspectedMeta::~InspectedMeta() {
  if (map_ != nullptr) munmap(const_cast<ima_cache_meta *>(map_), kMetaSize);
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<ima_cache_meta> InspectedMeta::snapshot() const {
  auto copy = std::make_unique<ima_cache_meta>();
  // If the read lock cannot be taken, the copy is made without it. The bounds check below is what
  // still refuses a torn or broken copy.
  const bool locked = meta_read_lock_on(sem_id_);
  std::memcpy(copy.get(), map_, sizeof *copy);
  if (locked) meta_read_unlock_on(sem_id_);
  if (check_bounds(*copy)) return nullptr;
  return copy;
}

AttachResult attach_meta_readonly() {
  const int fd = shm_open(kMetaName, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return refuse(AttachStatus::no_cache, "it does not exist");
    if (errno == EACCES || errno == EPERM) return refuse(AttachStatus::no_permission, "it may not be read");
    return refuse(AttachStatus::failed, std::string("shm_open: ") + std::strerror(errno));
  }
  // Owns fd from here on, and the mapping once made.
  InspectedMeta meta(fd, nullptr, -1);
  // Each early return destroys `meta`, which closes the descriptor and, once map_ is set, unmaps
  // the block.
  if (auto refused = check_object(fd)) return std::move(*refused);
  if (!wait_until_built(fd)) return refuse(AttachStatus::being_built, "another process is still building it");
  void *map = mmap(nullptr, kMetaSize, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return refuse(AttachStatus::failed, std::string("mmap: ") + std::strerror(errno));
  meta.map_ = static_cast<const ima_cache_meta *>(map);
  // sem_id, meta_size and cache_dir are written before any other process
  // maps the block, so they are read here without the lock.
  if (auto refused = check_bounds(*meta.map_)) return std::move(*refused);
  // sem_id is read only after the bounds check has passed, and it is checked next on the set
  // itself.
  meta.sem_id_ = static_cast<int>(meta.map_->sem_id);
  if (auto refused = check_lock_set(meta.sem_id_)) return std::move(*refused);

  AttachResult result;
  result.status = AttachStatus::attached;
  // The moved-from local keeps no descriptor or mapping, so only the returned copy releases them.
  result.meta.emplace(std::move(meta));
  return result;
}

}  // namespace imacache
