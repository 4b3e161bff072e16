// The System V semaphore set behind the cache lock: four semaphores, found
// by the key of the meta block's path, owner-only.
//
//   0  meta lock, active holders   readers holding, or 1 while a writer holds
//   1  meta lock, writers          writers holding or waiting
//   2  cache write lock, holder    1 while held
//   3  cache write lock, contenders processes inside a try or holding
//
// Start-up finds or creates the set (and logs each step itself); these calls
// only make the system calls and leave errno set on failure.
#pragma once

#include <sys/types.h>

namespace imacache {

inline constexpr int kLockSemaphores = 4;
inline constexpr int kProjectId = 1;

// ftok of the meta block's path with project 1; -1 when the path is missing.
key_t lock_set_key();

// The existing set of `key`, or -1.
int open_lock_set(key_t key);

// The set of `key`, created owner-only when there is none; -1 on failure.
int create_lock_set(key_t key);

// Sets semaphores 0..3 of `set` to 0 (unlocked), in order. Returns -1 when
// all four are set, else the number of the first that could not be set.
int zero_lock_set(int set);

// Opens the set of the meta block, or creates and zeroes it when there is
// none. The set id, or -1.
int open_or_create_lock_set();

}  // namespace imacache
