// The first step of start-up: finding or creating the shared meta block and
// its semaphore set, and mapping the block.
//
// Creation is exclusive: exactly one process creates the object (O_EXCL)
// and holds an exclusive flock on it while it builds the block; a process
// that finds the object waits, bounded, for that lock before it maps it. A
// creator whose start-up fails removes what it created, so the next process
// starts clean.
#pragma once

namespace imacache {

struct ShmSetup {
  bool creator = false;      // this process created the object and builds it
  bool created_set = false;  // this process created the semaphore set
  int fd = -1;               // the object's descriptor, kept for the process's life
  int sem_id = -1;
};

// Opens or creates "ima_cache_meta", finds or (creator only) creates the
// lock set, and maps the block into g_meta. 0 on success; -1 on failure,
// after which a creator's leftovers are already removed.
int load_shm_meta_block(ShmSetup &setup);

// The creator has built the block: other processes may now use it.
void finish_building(ShmSetup &setup);

// Undoes a creator's start-up: removes the set it created and the object,
// unmaps the block and clears g_meta. A later process keeps its mapping.
void cleanup_failed_start(ShmSetup &setup);

}  // namespace imacache
