/*
 * Thin wrappers over ftok, semget and semctl for the lock set. open_or_create_lock_set chains
 * them: it makes the key, opens the set, and otherwise creates the set and zeroes it.
 */
#include "cache/lock_set.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include "cache/meta_block.h"

namespace imacache {
namespace {

// The fourth argument of semctl, which the caller must declare.
union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

}  // namespace

key_t lock_set_key() { return ftok(kMetaPath, kProjectId); }

int open_lock_set(key_t key) { return semget(key, kLockSemaphores, kMetaMode); }

int create_lock_set(key_t key) { return semget(key, kLockSemaphores, IPC_CREAT | kMetaMode); }

int zero_lock_set(int set) {
  for (int n = 0; n < kLockSemaphores; ++n) {
    const semun zero{.val = 0};
    if (semctl(set, n, SETVAL, zero) != 0) return n;
  }
  return -1;
}

int open_or_create_lock_set() {
  const key_t key = lock_set_key();
  if (key == -1) return -1;
  if (const int set = open_lock_set(key); set >= 0) return set;
  const int set = create_lock_set(key);
  // A newly created set is used only once all four semaphores are zeroed. If zeroing fails at any
  // one, the call returns -1 and the created set is left in place.
  if (set < 0 || zero_lock_set(set) != -1) return -1;
  return set;
}

}  // namespace imacache
