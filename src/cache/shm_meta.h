// The first step of start-up: finding or creating the shared meta block and
// its semaphore set, and mapping the block.
//
// A meta block is used only once complete. It is built under an exclusive
// flock on the object, which every other start-up waits out with a shared
// one, and its builder writes meta_size last, once everything else is in
// place (position, directory, the rebuild from the files, the statistics
// published). A builder that dies leaves a block without its meta_size and
// the kernel drops its flock: the next start-up builds the block again.
// Whoever holds the exclusive flock and finds the block incomplete builds
// it, whether or not it created the object; no clock ever decides that a
// builder is gone.
//
// Only objects of the process's own user that give other users no access
// are used (checked on the open descriptor). A meta block object of another
// user cannot be one of ours (every process of the cache runs as one user),
// so it is removed and ours created in its place; one of our own user that
// gives others access is refused, since processes of ours may be using it
// and replacing it would split them across two blocks. The semaphore set
// likewise: another user's is removed, an open one of ours refused, and a
// set that vanished is made again.
#pragma once

namespace imacache {

struct ShmSetup {
  bool builder = false;         // this process builds the block (it holds the exclusive flock)
  bool created_object = false;  // this process created the object
  bool created_set = false;     // this process created the semaphore set
  int fd = -1;                  // the object's descriptor, kept for the process's life
  int sem_id = -1;
};

// Opens or creates "ima_cache_meta", finds or makes the lock set, and maps
// the block into g_meta: complete (a later process) or to be built (the
// builder, whose block is then zeroed but for sem_id). 0 on success; -1 on
// failure, after which what this process created is removed.
int load_shm_meta_block(ShmSetup &setup);

// The builder has built the block: meta_size goes in last, then the flock
// goes, and other processes may use it.
void finish_building(ShmSetup &setup);

// Undoes a builder's start-up: removes the set it created and the object it
// created (when it is still the one linked), unmaps the block and clears
// g_meta. A later process keeps its mapping.
void cleanup_failed_start(ShmSetup &setup);

}  // namespace imacache
