// The cache lock: two locks over the semaphore set named by the meta block's
// sem_id (lock_set.h), shared by every process of the cache.
//
// Meta lock (semaphores 0, 1): readers-writer with writer preference, always
// waits. Brackets every read and change of meta block fields; held only for
// a few field accesses, never across file input or output. The read side is
// not re-entrant: code inside a read section must not take it again (a
// writer announced in between would wait for the first hold while the
// second waits for the writer).
//
// Cache write lock (semaphores 2, 3): exclusive, only ever tried. Its holder
// alone drains, validates, rebuilds or revalidates the cache. It is taken
// outside any meta lock section, and the meta lock is taken inside it, never
// the other way round.
//
// Every operation carries SEM_UNDO, so the kernel returns the counts of a
// process that dies. All of them need the meta block mapped (g_meta).
//
// A failed meta lock acquisition is printed with perror("semop: ") and the
// caller carries on unprotected; the matching unlock then releases nothing.
// Each process keeps count of what it holds, and an unlock releases only a
// hold this process took (a forked child holds nothing of its parent's).
#pragma once

namespace imacache {

// Takes the meta lock for reading; false when it could not be taken.
bool meta_read_lock();
void meta_read_unlock();

// The same on semaphore set `set`, for a process that maps the meta block
// read-only and so has no g_meta (an inspector).
bool meta_read_lock_on(int set);
void meta_read_unlock_on(int set);

// Takes the meta lock for writing: announces the writer, then waits for the
// active holders to leave; false when it could not be taken.
bool meta_write_lock();
void meta_write_unlock();

// Tries the cache write lock without waiting: 1 when acquired, 0 when
// another process holds it or the try failed (nothing printed then).
int cache_write_trylock();
// Gives up the cache write lock this process holds.
void cache_write_unlock();
// True while this process holds the cache write lock (a forked child holds
// none of its parent's).
bool cache_write_lock_held();

// Scoped holds over the operations above: each releases exactly what its
// constructor got, on every path out of the scope.
class [[nodiscard]] MetaReadGuard {
 public:
  MetaReadGuard() : owns_(meta_read_lock()) {}
  ~MetaReadGuard() { unlock(); }
  MetaReadGuard(const MetaReadGuard &) = delete;
  MetaReadGuard &operator=(const MetaReadGuard &) = delete;

  bool owns() const { return owns_; }
  void unlock() {
    if (owns_) meta_read_unlock();
    owns_ = false;
  }

 private:
  bool owns_;
};

class [[nodiscard]] MetaWriteGuard {
 public:
  MetaWriteGuard() : owns_(meta_write_lock()) {}
  ~MetaWriteGuard() { unlock(); }
  MetaWriteGuard(const MetaWriteGuard &) = delete;
  MetaWriteGuard &operator=(const MetaWriteGuard &) = delete;

  bool owns() const { return owns_; }
  void unlock() {
    if (owns_) meta_write_unlock();
    owns_ = false;
  }

 private:
  bool owns_;
};

// One try of the cache write lock; owns() tells whether it was acquired.
class [[nodiscard]] CacheWriteLock {
 public:
  CacheWriteLock() : owns_(cache_write_trylock() == 1) {}
  ~CacheWriteLock() { unlock(); }
  CacheWriteLock(CacheWriteLock &&other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  CacheWriteLock(const CacheWriteLock &) = delete;
  CacheWriteLock &operator=(const CacheWriteLock &) = delete;
  CacheWriteLock &operator=(CacheWriteLock &&) = delete;

  bool owns() const { return owns_; }
  void unlock() {
    if (owns_) cache_write_unlock();
    owns_ = false;
  }

 private:
  bool owns_;
};

}  // namespace imacache
