// The cache lock's operations. Each is one fixed sequence of semaphore
// operations; a sequence of two entries is one atomic semop call.
//
//   sequence         entries (semaphore, op, flags)
//   read-acquire     (0, +1, UNDO), (1, 0, UNDO)       no writer holds or waits; one reader more
//   read-release     (0, -1, UNDO)
//   writer-announce  (1, +1, UNDO)                     new readers wait from now on
//   writer-take      (0, 0, UNDO), (0, +1, UNDO)       nobody active; become the active writer
//   writer-withdraw  (1, -1, UNDO)                     after a failed writer-take
//   write-release    (0, -1, UNDO), (1, -1, UNDO)
//   try-enter        (3, +1, UNDO|NOWAIT)              one contender more
//   try-take         (2, 0, UNDO|NOWAIT), (2, +1, UNDO|NOWAIT)   EAGAIN while held
//   try-leave        (3, -1, UNDO|NOWAIT)              after a failed try-take
//   cache-release    (2, -1, UNDO|NOWAIT), (3, -1, UNDO|NOWAIT)
#include "cache/cache_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cache/meta_block.h"
#include "diag/log.h"

namespace imacache {
namespace {

constexpr short kUndo = SEM_UNDO;
constexpr short kUndoNowait = SEM_UNDO | IPC_NOWAIT;

constexpr sembuf op(unsigned short sem, short delta, short flags) { return sembuf{sem, delta, flags}; }

constexpr std::array kReadAcquire{op(0, +1, kUndo), op(1, 0, kUndo)};
constexpr std::array kReadRelease{op(0, -1, kUndo)};
constexpr std::array kWriterAnnounce{op(1, +1, kUndo)};
constexpr std::array kWriterTake{op(0, 0, kUndo), op(0, +1, kUndo)};
constexpr std::array kWriterWithdraw{op(1, -1, kUndo)};
constexpr std::array kWriteRelease{op(0, -1, kUndo), op(1, -1, kUndo)};
constexpr std::array kTryEnter{op(3, +1, kUndoNowait)};
constexpr std::array kTryTake{op(2, 0, kUndoNowait), op(2, +1, kUndoNowait)};
constexpr std::array kTryLeave{op(3, -1, kUndoNowait)};
constexpr std::array kCacheRelease{op(2, -1, kUndoNowait), op(3, -1, kUndoNowait)};

constexpr size_t kLongestSequence = 2;

// What this process holds. The kernel keeps undo counts per process and a
// forked child inherits none, so the counts belong to the pid that took
// them; and to the set they were taken on: a set made again (after an
// operator removed it) holds none of them, so nothing is released there.
struct Holds {
  std::atomic<pid_t> owner{0};
  std::atomic<int> set{-1};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> announcements{0};  // announced writers whose withdraw failed
  std::atomic<int> cache_writes{0};
  std::atomic<int> cache_dir{-1};  // the cache directory, flocked while the cache write lock is held
};

Holds g_holds;

int lock_set() { return g_meta != nullptr ? static_cast<int>(g_meta->sem_id) : -1; }

// A forked child shares the parent's open directory, and with it the
// flock: it lets go of its copy so that the parent's unlock frees it.
void drop_inherited_cache_dir() {
  const int fd = g_holds.cache_dir.exchange(-1);
  if (fd >= 0) (void)close(fd);
}

Holds &holds(int set = lock_set()) {
  static std::once_flag registered;
  std::call_once(registered, [] { (void)pthread_atfork(nullptr, nullptr, drop_inherited_cache_dir); });
  const pid_t self = getpid();
  if (g_holds.owner.load() != self || g_holds.set.load() != set) {
    g_holds.reads = 0;
    g_holds.writes = 0;
    g_holds.announcements = 0;
    g_holds.cache_writes = 0;
    g_holds.owner = self;
    g_holds.set = set;
  }
  return g_holds;
}

// The cache write lock also takes a flock on the cache directory, so that
// processes of two meta blocks (one removed while the other's processes
// ran) or of two lock sets (one made again while a drain held the other)
// never write the cache at once. False when another holds it. cache_dir is
// written once by the block's builder: read here without the meta lock,
// which the lock order keeps out of a try of the cache write lock.
bool lock_cache_dir(Holds &h) {
  if (g_meta == nullptr) return true;
  char dir[sizeof g_meta->cache_dir];
  std::memcpy(dir, g_meta->cache_dir, sizeof dir);
  dir[sizeof dir - 1] = '\0';
  if (dir[0] == '\0') return true;
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // nothing to write into until the drain makes it again
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    (void)close(fd);
    return false;
  }
  drop_inherited_cache_dir();
  h.cache_dir = fd;
  return true;
}

// Takes one count away if there is one; false when there was none.
bool take_one(std::atomic<int> &count) {
  int have = count.load();
  while (have > 0) {
    if (count.compare_exchange_weak(have, have - 1)) return true;
  }
  return false;
}

// One semop call on `set`; a wait interrupted by a signal is resumed. False
// with errno set on any other failure (EAGAIN of a NOWAIT sequence included).
template <size_t N>
bool run(const std::array<sembuf, N> &sequence, int set = lock_set()) {
  static_assert(N <= kLongestSequence);
  std::array<sembuf, N> ops = sequence;  // semop takes a non-const array
  if (set < 0) {
    errno = EINVAL;
    return false;
  }
  while (semop(set, ops.data(), ops.size()) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void print_failure() { std::perror("semop: "); }

}  // namespace

bool meta_read_lock() {
  if (!run(kReadAcquire)) {
    print_failure();
    return false;
  }
  ++holds().reads;
  return true;
}

void meta_read_unlock() {
  if (!take_one(holds().reads)) return;  // the acquisition failed and was printed
  if (!run(kReadRelease)) print_failure();
}

bool meta_read_lock_on(int set) {
  if (!run(kReadAcquire, set)) {
    print_failure();
    return false;
  }
  ++holds().reads;
  return true;
}

void meta_read_unlock_on(int set) {
  if (!take_one(holds().reads)) return;
  if (!run(kReadRelease, set)) print_failure();
}

bool meta_write_lock() {
  if (!run(kWriterAnnounce)) {
    print_failure();
    return false;
  }
  if (run(kWriterTake)) {
    ++holds().writes;
    return true;
  }
  print_failure();
  if (!run(kWriterWithdraw)) {
    print_failure();
    ++holds().announcements;  // withdrawn again at the unlock
  }
  return false;
}

void meta_write_unlock() {
  Holds &h = holds();
  if (take_one(h.writes)) {
    if (!run(kWriteRelease)) print_failure();
  } else if (take_one(h.announcements)) {
    if (!run(kWriterWithdraw)) print_failure();
  }
}

int cache_write_trylock() {
  if (!run(kTryEnter)) return 0;
  if (run(kTryTake)) {
    Holds &h = holds();
    if (h.cache_writes.load() == 0 && !lock_cache_dir(h)) {
      IMA_LOG("cache directory locked by a process of another meta block or lock set");
      if (!run(kCacheRelease)) print_failure();
      return 0;
    }
    ++h.cache_writes;
    return 1;
  }
  if (!run(kTryLeave)) print_failure();
  return 0;
}

void cache_write_unlock() {
  Holds &h = holds();
  if (!take_one(h.cache_writes)) {
    drop_inherited_cache_dir();  // a hold on a set that is gone: its flock goes all the same
    IMA_LOG("cache write lock not held by this process, nothing released");
    return;
  }
  if (h.cache_writes.load() == 0) drop_inherited_cache_dir();
  if (!run(kCacheRelease)) print_failure();
}

bool cache_write_lock_held() { return holds().cache_writes.load() > 0; }

}  // namespace imacache
