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
#include <optional>
#include <thread>

#include "cache/lock_set.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr const char *kStep = "load_shm_meta_block";

// A builder holds its flock for the whole build, a rebuild that digests
// every block file included. Others wait that long at most, then fail (the
// block is never taken for abandoned because of the wait).
constexpr auto kBuildWait = std::chrono::minutes(10);
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int kOpenRounds = 8;

#define SHM_LOG(...) IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, __VA_ARGS__)

enum class Trust { ours, foreign, open };

Trust trust_of(uid_t owner, mode_t mode) {
  if (owner != geteuid()) return Trust::foreign;
  return (mode & 077) == 0 ? Trust::ours : Trust::open;
}

bool same_object(int fd) {
  struct stat mine {
  }, linked{};
  return fstat(fd, &mine) == 0 && stat(kMetaPath, &linked) == 0 && mine.st_ino == linked.st_ino &&
         mine.st_dev == linked.st_dev;
}

off_t object_size(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// flock `operation` (LOCK_SH or LOCK_EX) on the object, waiting at most
// kBuildWait. False (logged) when it cannot be had.
bool lock_object(int fd, int operation) {
  const auto deadline = std::chrono::steady_clock::now() + kBuildWait;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      SHM_LOG("cannot lock %s: %s", kMetaName, std::strerror(errno));
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      SHM_LOG("%s is still being built by another process", kMetaName);
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void unlock_object(int fd) { (void)flock(fd, LOCK_UN); }

// Opens the existing object, or creates it; another user's object is
// replaced first. 0, or -1 when neither works.
int open_object(ShmSetup &setup) {
  for (int round = 0; round < kOpenRounds; ++round) {
    const int fd = _shm_open(kMetaName, O_RDWR | O_CLOEXEC, 0);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) != 0) {
        zq_close(fd);
        return -1;
      }
      switch (trust_of(st.st_uid, st.st_mode)) {
        case Trust::ours:
          setup.fd = fd;
          return 0;
        case Trust::foreign:
          SHM_LOG("%s belongs to user %u, not %u: removed, ours made in its place", kMetaName,
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
          if (same_object(fd) && shm_unlink(kMetaName) != 0 && errno != ENOENT) {
            SHM_LOG("cannot remove %s: %s", kMetaName, std::strerror(errno));
            IMA_RAISE(init, "shared meta block of another user");
            zq_close(fd);
            return -1;
          }
          zq_close(fd);
          continue;
        case Trust::open:
          SHM_LOG("%s gives other users access (mode %o): refused", kMetaName,
                  static_cast<unsigned>(st.st_mode & 0777));
          IMA_RAISE(init, "shared meta block open to other users");
          zq_close(fd);
          return -1;
      }
    }
    if (errno != ENOENT) {
      SHM_LOG("cannot open %s: %s", kMetaName, std::strerror(errno));
      return -1;
    }
    SHM_LOG("shm_open failed, perhaps it does not exist \n");
    const int created = _shm_open(kMetaName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kMetaMode);
    if (created < 0) {
      if (errno == EEXIST) continue;  // another process made it: use that one
      SHM_LOG("shm_open create failed \n");
      _lstrace(attestation_agent_ltrace, lt_point_str(44), strerror(errno));
      return -1;
    }
    setup.fd = created;
    setup.created_object = true;
    return 0;
  }
  SHM_LOG("%s keeps disappearing, giving up", kMetaName);
  return -1;
}

enum class Found { complete, incomplete, gone, foreign_size, no_map };

// What the object behind `fd` holds, looked at under its flock; maps it
// into `map` once it has its size.
Found look(int fd, ima_cache_meta *&map) {
  if (!same_object(fd)) return Found::gone;  // its builder failed and removed it
  const off_t size = object_size(fd);
  if (size == 0) return Found::incomplete;  // its creator died before sizing it, or is about to
  if (size != static_cast<off_t>(kMetaSize)) return Found::foreign_size;
  if (map == nullptr) {
    void *m = zqos_mmap(nullptr, kMetaSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return Found::no_map;
    map = static_cast<ima_cache_meta *>(m);
  }
  return map->meta_size == kMetaSize ? Found::complete : Found::incomplete;
}

enum class Road { later, build, again, fail };

// Waits out a builder, then takes the block as it is complete, or becomes
// its builder (keeping the exclusive flock).
Road settle(ShmSetup &setup, ima_cache_meta *&map) {
  if (!lock_object(setup.fd, LOCK_SH)) return Road::fail;
  Found found = look(setup.fd, map);
  unlock_object(setup.fd);
  if (found == Found::incomplete) {
    if (!lock_object(setup.fd, LOCK_EX)) return Road::fail;
    found = look(setup.fd, map);
    if (found == Found::incomplete) {
      setup.builder = true;
      return Road::build;
    }
    unlock_object(setup.fd);
  }
  switch (found) {
    case Found::complete:
      return Road::later;
    case Found::gone:
      return Road::again;
    case Found::foreign_size:
      // Another layout: mapping it would read past its end or misread it.
      SHM_LOG("%s is %ld bytes, not the %u of a meta block", kMetaName, static_cast<long>(object_size(setup.fd)),
              kMetaSize);
      return Road::fail;
    case Found::no_map:
    case Found::incomplete:
      break;
  }
  SHM_LOG("mmap failed for %s \n", kMetaName);
  _lstrace(attestation_agent_ltrace, lt_point_str(48), kMetaName);
  return Road::fail;
}

// The builder sizes an object that has no size yet and maps it.
bool size_for_building(ShmSetup &setup, ima_cache_meta *&map) {
  if (object_size(setup.fd) == 0) {
    if (ftruncate(setup.fd, kMetaSize) != 0) {
      SHM_LOG("ftruncate failed\n");
      _lstrace(attestation_agent_ltrace, lt_point_str(45), strerror(errno));
      return false;
    }
    SHM_LOG("Created IMA cache block with id %d, Size %u", setup.fd, kMetaSize);
  } else {
    SHM_LOG("%s was left incomplete by a start-up that stopped: built again", kMetaName);
  }
  if (look(setup.fd, map) == Found::no_map || map == nullptr) {
    SHM_LOG("mmap failed for %s \n", kMetaName);
    _lstrace(attestation_agent_ltrace, lt_point_str(48), kMetaName);
    return false;
  }
  return true;
}

std::optional<semid_ds> set_status(int id) {
  semid_ds status{};
  if (id < 0 || semctl(id, 0, IPC_STAT, &status) != 0) return std::nullopt;
  return status;
}

Trust set_trust(const semid_ds &status) {
  if (status.sem_perm.cuid != geteuid()) return Trust::foreign;
  return trust_of(status.sem_perm.uid, status.sem_perm.mode);
}

// The set of `key` for a block being built or repaired: ours as it is, or
// made (and zeroed) when there is none; another user's is removed first.
// The caller holds the exclusive flock, so no other process of ours makes
// or uses a set of this key meanwhile. The set id, or -1.
int find_or_make_set(ShmSetup &setup, key_t key, bool reuse_ours) {
  int id = open_lock_set(key);
  if (id >= 0) {
    const std::optional<semid_ds> status = set_status(id);
    const Trust trust = status ? set_trust(*status) : Trust::foreign;
    if (trust == Trust::open) {
      SHM_LOG("semaphore set %d gives other users access: refused", id);
      IMA_RAISE(init, "semaphore set open to other users");
      return -1;
    }
    if (trust == Trust::ours && reuse_ours && status->sem_nsems == static_cast<unsigned long>(kLockSemaphores)) {
      return id;
    }
    SHM_LOG("semaphore set %d of the key is not one to use: removed", id);
    if (semctl(id, 0, IPC_RMID) != 0) {
      SHM_LOG("semget: could not create semaphore\n");
      IMA_RAISE(init, "semaphore set of another user");
      return -1;
    }
  }
  id = semget(key, kLockSemaphores, IPC_CREAT | IPC_EXCL | kMetaMode);
  if (id < 0) _lstrace(attestation_agent_ltrace, lt_point_str(46), strerror(errno));
  setup.created_set = id >= 0;
  setup.sem_id = id;
  SHM_LOG("create_shmht: Init the semaphores to 0 (unlocked)\n");
  if (const int failed = zero_lock_set(id); failed != -1) {
    SHM_LOG("semctl failed");
    _lstrace(attestation_agent_ltrace, lt_point_int_str(47), failed + 1, strerror(errno));
    return -1;
  }
  return id;
}

key_t meta_key() {
  const key_t key = lock_set_key();
  if (key < 0) {
    SHM_LOG("ftok: ");
    return -1;
  }
  SHM_LOG("SEM Key created \n");
  return key;
}

// A later process checks the set the block names. One that vanished (an
// operator's ipcrm) or that is not ours any more is made again under the
// exclusive flock and the block pointed at it: the processes already
// running take the new id at their next lock operation.
int check_lock_set(ShmSetup &setup, ima_cache_meta &meta) {
  const key_t key = meta_key();
  if (key < 0) return -1;
  const auto usable = [&] {
    const int id = static_cast<int>(meta.sem_id);
    const std::optional<semid_ds> status = set_status(id);
    return status && open_lock_set(key) == id && set_trust(*status) == Trust::ours;
  };
  if (!usable()) {
    if (!lock_object(setup.fd, LOCK_EX)) return -1;
    if (!usable()) {
      SHM_LOG("semaphore set %d of %s is gone or not ours: made again", static_cast<int>(meta.sem_id), kMetaName);
      const int id = find_or_make_set(setup, key, false);
      if (id >= 0) meta.sem_id = static_cast<uint32_t>(id);
    }
    unlock_object(setup.fd);
    if (!usable()) return -1;
  }
  setup.sem_id = static_cast<int>(meta.sem_id);
  SHM_LOG("create_shmht: The id of the semaphore is: %d\n", setup.sem_id);
  return 0;
}

void unmap(ima_cache_meta *&map) {
  if (map != nullptr) munmap(map, kMetaSize);
  map = nullptr;
}

}  // namespace

int load_shm_meta_block(ShmSetup &setup) {
  g_meta = nullptr;
  ima_cache_meta *map = nullptr;
  for (int round = 0; round < kOpenRounds; ++round) {
    if (open_object(setup) != 0) break;
    switch (settle(setup, map)) {
      case Road::later:
        if (check_lock_set(setup, *map) != 0) break;
        g_meta = map;
        return 0;
      case Road::build: {
        if (!size_for_building(setup, map)) break;
        const key_t key = meta_key();
        const int id = key < 0 ? -1 : find_or_make_set(setup, key, true);
        if (id < 0) break;
        SHM_LOG("create_shmht: The id of the semaphore is: %d\n", id);
        setup.sem_id = id;
        g_meta = map;
        return 0;
      }
      case Road::again:
        unmap(map);
        zq_close(setup.fd);
        setup = ShmSetup{};
        continue;
      case Road::fail:
        break;
    }
    g_meta = map;
    cleanup_failed_start(setup);
    return -1;
  }
  cleanup_failed_start(setup);
  return -1;
}

void finish_building(ShmSetup &setup) {
  if (!setup.builder || setup.fd < 0) return;
  if (g_meta != nullptr) g_meta->meta_size = kMetaSize;  // complete: the last write of the build
  unlock_object(setup.fd);
}

void cleanup_failed_start(ShmSetup &setup) {
  if (!setup.builder) {
    // A later process removes nothing; a mapping it made stays, as does the
    // block (another start-up builds what is incomplete).
    if (g_meta == nullptr && setup.fd >= 0) {
      zq_close(setup.fd);
      setup.fd = -1;
    }
    return;
  }
  if (setup.created_set && setup.sem_id >= 0) semctl(setup.sem_id, 0, IPC_RMID);
  // Only the object this process made, and only while it is still the one
  // linked (the builder's flock keeps others from replacing it).
  if (setup.created_object && same_object(setup.fd)) shm_unlink(kMetaName);
  if (g_meta != nullptr) munmap(g_meta, kMetaSize);
  g_meta = nullptr;
  if (setup.fd >= 0) zq_close(setup.fd);  // also drops the builder's flock
  setup = ShmSetup{};
}

}  // namespace imacache
