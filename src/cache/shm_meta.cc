#include "cache/shm_meta.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cache/lock_set.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr const char *kStep = "load_shm_meta_block";

// A creator builds the block under its flock: zeroing, the kernel scan, the
// clean-up walks and, after a restart, a rebuild that digests every block
// file. Others wait that long at most.
constexpr auto kBuildWait = std::chrono::minutes(10);
constexpr auto kPoll = std::chrono::milliseconds(20);
// An object still 0 bytes long this long after its creator let go was left
// by a creator that died before sizing it.
constexpr auto kSizingGrace = std::chrono::seconds(1);
constexpr int kOpenRounds = 8;

enum class Found { kReady, kGone, kTimedOut, kForeign };

bool same_object(int fd) {
  struct stat mine {}, linked {};
  return fstat(fd, &mine) == 0 && stat(kMetaPath, &linked) == 0 && mine.st_ino == linked.st_ino &&
         mine.st_dev == linked.st_dev;
}

off_t object_size(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Removes an object that its creator abandoned unsized, unless someone
// else got to it first.
void remove_abandoned(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  if (same_object(fd) && object_size(fd) == 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "removing an abandoned, unsized %s", kMetaName);
    shm_unlink(kMetaName);
  }
  flock(fd, LOCK_UN);
}

// Waits until the creator of the object behind `fd` has finished building
// it: its flock is free, the object is still the linked one and has its
// size.
Found wait_until_built(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kBuildWait;
  std::chrono::steady_clock::time_point unsized_since{};
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      const bool linked = same_object(fd);
      const off_t size = object_size(fd);
      flock(fd, LOCK_UN);
      if (!linked) return Found::kGone;  // its creator failed and removed it
      if (size == static_cast<off_t>(kMetaSize)) return Found::kReady;
      // Sized, but not by a creator of this layout: mapping it would read
      // past its end or misread its fields.
      if (size > 0) return Found::kForeign;
      // Unsized: its creator has not taken its lock yet, or died first.
      const auto now = std::chrono::steady_clock::now();
      if (unsized_since == std::chrono::steady_clock::time_point{}) unsized_since = now;
      if (now - unsized_since > kSizingGrace) {
        remove_abandoned(fd);
        return Found::kGone;
      }
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      return Found::kReady;  // flock unsupported: fall back to trusting the object
    }
    if (std::chrono::steady_clock::now() >= deadline) return Found::kTimedOut;
    std::this_thread::sleep_for(kPoll);
  }
}

// Opens the existing object, or creates it and becomes its creator.
// 0, or -1 when neither works.
int open_or_create(ShmSetup &setup) {
  for (int round = 0; round < kOpenRounds; ++round) {
    int fd = _shm_open(kMetaName, O_RDWR | O_CLOEXEC, kMetaMode);
    if (fd >= 0) {
      switch (wait_until_built(fd)) {
        case Found::kReady:
          setup.fd = fd;
          setup.creator = false;
          return 0;
        case Found::kGone:
          zq_close(fd);
          continue;
        case Found::kTimedOut:
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "%s is still being built by another process", kMetaName);
          zq_close(fd);
          return -1;
        case Found::kForeign:
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "%s is %ld bytes, not the %u of a meta block", kMetaName,
                     static_cast<long>(object_size(fd)), kMetaSize);
          zq_close(fd);
          return -1;
      }
    }
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "shm_open failed, perhaps it does not exist \n");
    fd = _shm_open(kMetaName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kMetaMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process became the creator: join it
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "shm_open create failed \n");
      _lstrace(attestation_agent_ltrace, lt_point_str(44), strerror(errno));
      return -1;
    }
    // Held until the block is built; the kernel drops it if we die.
    flock(fd, LOCK_EX);
    setup.fd = fd;
    setup.creator = true;
    if (ftruncate(fd, kMetaSize) != 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "ftruncate failed\n");
      _lstrace(attestation_agent_ltrace, lt_point_str(45), strerror(errno));
      return -1;
    }
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "Created IMA cache block with id %d, Size %u", fd, kMetaSize);
    return 0;
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "%s keeps disappearing, giving up", kMetaName);
  return -1;
}

// Finds the lock set; the creator makes and zeroes it when there is none.
// Only the creator creates it, so no process can zero a set in use.
int find_lock_set(ShmSetup &setup) {
  const key_t key = lock_set_key();
  if (key < 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "ftok: ");
    return -1;
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "SEM Key created \n");
  int id = open_lock_set(key);
  if (id < 0) {
    if (!setup.creator) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "semget: could not create semaphore\n");
      return -1;
    }
    id = semget(key, kLockSemaphores, IPC_CREAT | IPC_EXCL | kMetaMode);
    if (id < 0) _lstrace(attestation_agent_ltrace, lt_point_str(46), strerror(errno));
    setup.created_set = id >= 0;
    setup.sem_id = id;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "create_shmht: Init the semaphores to 0 (unlocked)\n");
    if (const int failed = zero_lock_set(id); failed != -1) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "semctl failed");
      _lstrace(attestation_agent_ltrace, lt_point_int_str(47), failed + 1, strerror(errno));
      return -1;
    }
  }
  setup.sem_id = id;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "create_shmht: The id of the semaphore is: %d\n", id);
  return 0;
}

}  // namespace

int load_shm_meta_block(ShmSetup &setup) {
  g_meta = nullptr;
  if (open_or_create(setup) != 0 || find_lock_set(setup) != 0) {
    cleanup_failed_start(setup);
    return -1;
  }
  void *map = zqos_mmap(nullptr, kMetaSize, PROT_READ | PROT_WRITE, MAP_SHARED, setup.fd, 0);
  if (map == MAP_FAILED) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "mmap failed for %s \n", kMetaName);
    _lstrace(attestation_agent_ltrace, lt_point_str(48), kMetaName);
    cleanup_failed_start(setup);
    return -1;
  }
  g_meta = static_cast<ima_cache_meta *>(map);
  return 0;
}

void finish_building(ShmSetup &setup) {
  if (setup.creator && setup.fd >= 0) flock(setup.fd, LOCK_UN);
}

void cleanup_failed_start(ShmSetup &setup) {
  if (!setup.creator) {
    // A later process removes nothing; a mapping it made stays.
    if (g_meta == nullptr && setup.fd >= 0) {
      zq_close(setup.fd);
      setup.fd = -1;
    }
    return;
  }
  if (setup.created_set && setup.sem_id >= 0) semctl(setup.sem_id, 0, IPC_RMID);
  shm_unlink(kMetaName);
  if (g_meta != nullptr) munmap(g_meta, kMetaSize);
  g_meta = nullptr;
  if (setup.fd >= 0) zq_close(setup.fd);  // also drops the builder's flock
  setup = ShmSetup{};
}

}  // namespace imacache
