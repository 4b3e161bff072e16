// The cache lock between real processes sharing one meta block and one
// semaphore set. Every wait on another process is bounded, so a deadlock
// fails the test instead of hanging it.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_lock.h"
#include "cache/lock_set.h"
#include "cache/meta_block.h"
#include "imacache/cache_lock.h"
#include "support/diag_session.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "support/shared_meta.h"
#include "support/stderr_capture.h"

namespace {

using imacache::cache_write_trylock;
using imacache::cache_write_unlock;
using imacache::meta_read_lock;
using imacache::meta_read_unlock;
using imacache::meta_write_lock;
using imacache::meta_write_unlock;
using imatest::Child;
using imatest::eventually;
using imatest::Gate;

using Values = std::array<int, 4>;
// The four semaphores in index order, as the tests read them: 0 counts active meta holders, 1
// announced meta writers, 2 the cache write holder and 3 cache write contenders. All zero means
// nothing is held, announced or waiting.
constexpr Values kUnlocked{0, 0, 0, 0};

// A few counters in memory shared with forked children.
struct Board {
  // Each child that has finished its try adds to tried, and each that got the cache write lock
  // adds to winners. signals counts runs of the SIGUSR1 handler.
  std::atomic<int> tried{0};
  std::atomic<int> winners{0};
  std::atomic<int> signals{0};
};

class SharedBoard {
 public:
  SharedBoard() {
    // MAP_SHARED anonymous memory stays the same pages across fork, so increments made in children
    // reach the parent.
    void *p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap board");
    // construct_at starts the atomics' lifetime in the raw mapping.
    board_ = std::construct_at(static_cast<Board *>(p));
  }
  ~SharedBoard() { munmap(board_, sizeof(Board)); }
  SharedBoard(const SharedBoard &) = delete;
  SharedBoard &operator=(const SharedBoard &) = delete;
  Board *operator->() { return board_; }
  Board *get() { return board_; }

 private:
  Board *board_;
};

// Parks a child for as long as it lives; only a signal ends it.
[[noreturn]] void park() {
  for (;;) pause();
}

class CacheLockTest : public ::testing::Test {
 protected:
  imatest::SharedMeta shm;

  // Reads the four semaphores one at a time, not as one snapshot.
  Values values() const { return {shm.value(0), shm.value(1), shm.value(2), shm.value(3)}; }
};

TEST_F(CacheLockTest, SetIsOwnerOnlyStartsUnlockedAndIsFoundAgain) {
  semid_ds ds{};
  ASSERT_EQ(semctl(shm.set(), 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.sem_nsems, 4u);
  EXPECT_EQ(values(), kUnlocked);

  // Holding the cache write lock first makes a reset visible: reopening must leave semaphore 2 at
  // 1.
  ASSERT_EQ(cache_write_trylock(), 1);
  EXPECT_EQ(imacache::open_or_create_lock_set(), shm.set());
  EXPECT_EQ(shm.value(2), 1) << "an existing set is opened, never reset";
  cache_write_unlock();
}

TEST_F(CacheLockTest, ZeroingUnlocksEverySemaphoreOrNamesTheFirstFailure) {
  // Both locks are taken so that all four semaphores are non-zero ({1,1,1,1}) before the set is
  // zeroed.
  ASSERT_TRUE(meta_write_lock());
  ASSERT_EQ(cache_write_trylock(), 1);
  // zero_lock_set gives -1 when every semaphore was zeroed, and otherwise the index of the first
  // one it could not zero.
  EXPECT_EQ(imacache::zero_lock_set(shm.set()), -1);
  EXPECT_EQ(values(), kUnlocked);
  EXPECT_EQ(imacache::zero_lock_set(-1), 0) << "a set that could not be created fails at semaphore 0";
}

TEST_F(CacheLockTest, ReadersShareTheMetaLock) {
  ASSERT_TRUE(meta_read_lock());
  Child reader([&] {
    if (!meta_read_lock()) return 1;
    // Semaphore 0 counts readers, so with the parent's hold it reads 2 inside the child.
    const int both = shm.value(0);
    meta_read_unlock();
    return both == 2 ? 0 : 2;
  });
  EXPECT_EQ(reader.wait(), 0);
  meta_read_unlock();
  EXPECT_EQ(values(), kUnlocked);
}

// With a reader active, an announced writer waits, and a reader arriving
// after the announcement waits behind the writer although only a reader is
// active.
TEST_F(CacheLockTest, AnnouncedWriterMakesNewReadersWait) {
  // The meta block is shared memory, so the writer child's store to cache_size is what the late
  // reader sees.
  ima_cache_meta &meta = shm.meta();
  ASSERT_TRUE(meta_read_lock());

  Gate writer_may_release;
  Child writer([&] {
    if (!meta_write_lock()) return 1;
    meta.cache_size = 7;
    if (!writer_may_release.wait()) return 2;
    meta_write_unlock();
    return 0;
  });
  // waiting_for_zero(0) counts processes blocked until semaphore 0 is zero. That is where the
  // writer's take waits while a reader is active.
  ASSERT_TRUE(eventually([&] { return shm.value(1) == 1 && shm.waiting_for_zero(0) == 1; }))
      << "the writer announces itself and waits for the reader";

  Child late_reader([&] {
    if (!meta_read_lock()) return 1;
    const uint64_t seen = meta.cache_size;
    meta_read_unlock();
    return seen == 7 ? 0 : 2;  // served only after the writer
  });
  // A reader adds to semaphore 0 and waits for semaphore 1 to be zero in one call, so while it is
  // blocked its addition is not applied.
  ASSERT_TRUE(eventually([&] { return shm.waiting_for_zero(1) == 1; })) << "the late reader waits for the writer";
  EXPECT_EQ(shm.value(0), 1) << "the late reader is not counted as active";

  meta_read_unlock();
  // Once the parent's read is released, the writer's wait-for-zero and increment of semaphore 0
  // complete, leaving it at 1.
  ASSERT_TRUE(eventually([&] { return shm.waiting_for_zero(0) == 0 && shm.value(0) == 1; }))
      << "the writer becomes the active holder";
  EXPECT_EQ(shm.waiting_for_zero(1), 1) << "the late reader still waits while the writer holds";

  writer_may_release.open();
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(late_reader.wait(), 0);
  EXPECT_EQ(values(), kUnlocked);
}

TEST_F(CacheLockTest, WritersAreServedOneAfterAnother) {
  ASSERT_TRUE(meta_write_lock());
  Child second([&] {
    if (!meta_write_lock()) return 1;
    // alone means the first writer's hold and announcement are gone, leaving only this writer's
    // own.
    const bool alone = shm.value(0) == 1 && shm.value(1) == 1;
    meta_write_unlock();
    return alone ? 0 : 2;
  });
  ASSERT_TRUE(eventually([&] { return shm.value(1) == 2 && shm.waiting_for_zero(0) == 1; }));
  meta_write_unlock();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(values(), kUnlocked);
}

// Two processes try at the same moment: exactly one gets the lock, and the
// loser gives its contender count back.
TEST_F(CacheLockTest, ConcurrentTriesHaveExactlyOneWinner) {
  // Twenty rounds, each with a fresh board and fresh gates, give the two tries many chances to
  // overlap.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SharedBoard board;
    Gate start, finish;
    auto contender = [&] {
      start.wait();
      // The try never waits. Its outcome is counted before tried, so when the parent sees tried at
      // 2, winners is final.
      const int got = cache_write_trylock();
      if (got == 1) ++board->winners;
      ++board->tried;
      if (!finish.wait()) return 1;
      if (got == 1) cache_write_unlock();
      return 0;
    };
    Child a(contender), b(contender);
    start.open();
    start.open();
    ASSERT_TRUE(eventually([&] { return board->tried == 2; }));
    EXPECT_EQ(board->winners, 1);
    EXPECT_EQ(values(), (Values{0, 0, 1, 1})) << "holder set, one contender: the holder";
    finish.open();
    finish.open();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(values(), kUnlocked);
  }
}

// check_and_update_cache_write_status takes the cache write lock and writes a trace line naming
// the caller (0 agent, 1 cron). clear_cache_write_status releases it with its own line.
TEST_F(CacheLockTest, DrainBracketBetweenAgentAndCron) {
  imatest::DiagSession diag;
  const std::string agent_line =
      "check_and_update_cache_write_status(): agent acquired lock for writing into the cache";
  const std::string cron_line =
      "check_and_update_cache_write_status(): cron acquired lock for writing into the cache";
  const std::string cleared_line = "clear_cache_write_status(): cache write lock status cleared";
  using imatest::trace_texts;
  auto count = [](const std::string &text) {
    const auto lines = trace_texts();
    return std::count(lines.begin(), lines.end(), text);
  };

  Gate held, release;
  Child agent([&] {
    if (check_and_update_cache_write_status(0) != 1) return 1;
    held.open();
    if (!release.wait()) return 2;
    clear_cache_write_status();
    return 0;
  });
  ASSERT_TRUE(held.wait());

  // The call's result becomes the child's exit status, so 0 means not acquired.
  Child cron([] { return check_and_update_cache_write_status(1); });
  EXPECT_EQ(cron.wait(), 0) << "not acquired, and without waiting";
  // Only the agent's hold and contender count remain; the cron's failed try left nothing behind.
  EXPECT_EQ(values(), (Values{0, 0, 1, 1}));
  EXPECT_EQ(trace_texts(), std::vector<std::string>{agent_line}) << "the failed try logs nothing";

  release.open();
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(count(cleared_line), 1);
  EXPECT_EQ(values(), kUnlocked);

  EXPECT_EQ(check_and_update_cache_write_status(1), 1);
  EXPECT_EQ(count(cron_line), 1);
  clear_cache_write_status();
  EXPECT_EQ(count(cleared_line), 2);
  EXPECT_EQ(values(), kUnlocked);
}

// take is run by a child that is then killed while holding; next must then succeed in a fresh
// process.
struct KilledHolderCase {
  const char *lock;
  std::function<bool()> take;  // run by the victim
  std::function<bool()> next;  // run afterwards by another process
};

void PrintTo(const KilledHolderCase &c, std::ostream *os) { *os << c.lock; }

class KilledHolder : public CacheLockTest, public ::testing::WithParamInterface<KilledHolderCase> {};

TEST_P(KilledHolder, DoesNotBlockTheNextProcess) {
  const KilledHolderCase &c = GetParam();
  Gate held;
  Child victim([&] {
    if (!c.take()) return 1;
    held.open();
    // Keeps the victim holding until SIGKILL; it never returns to release.
    park();
  });
  ASSERT_TRUE(held.wait());
  EXPECT_NE(values(), kUnlocked);
  kill(victim.pid(), SIGKILL);
  // The victim's semaphore operations carry SEM_UNDO, so the kernel reverts them when it dies. The
  // set is then unlocked without any release call.
  EXPECT_EQ(victim.wait(), 128 + SIGKILL);
  EXPECT_EQ(values(), kUnlocked);

  Child next([&] { return c.next() ? 0 : 1; });
  EXPECT_EQ(next.wait(), 0);
}

// For the read case the next process takes the write lock, because only a writer waits for
// semaphore 0 to clear.
INSTANTIATE_TEST_SUITE_P(
    CacheLock, KilledHolder,
    ::testing::Values(KilledHolderCase{"cache_write", [] { return cache_write_trylock() == 1; },
                                       [] { return cache_write_trylock() == 1; }},
                      KilledHolderCase{"meta_write", meta_write_lock, meta_write_lock},
                      KilledHolderCase{"meta_read", meta_read_lock, meta_write_lock}),
    [](const ::testing::TestParamInfo<KilledHolderCase> &param) { return std::string(param.param.lock); });

// A writer killed while it waits takes its announcement with it: readers
// are not held back by a writer that no longer exists.
TEST_F(CacheLockTest, KilledWaitingWriterDoesNotHoldBackReaders) {
  ASSERT_TRUE(meta_read_lock());
  Child writer([] { return meta_write_lock() ? 0 : 1; });
  ASSERT_TRUE(eventually([&] { return shm.value(1) == 1 && shm.waiting_for_zero(0) == 1; }));
  kill(writer.pid(), SIGKILL);
  EXPECT_EQ(writer.wait(), 128 + SIGKILL);
  // Only the parent's read remains: the dead writer's announcement on semaphore 1 was undone.
  EXPECT_EQ(values(), (Values{1, 0, 0, 0}));

  // A new reader waits for semaphore 1 to be zero, so it gets in only because the announcement is
  // gone.
  Child reader([] {
    if (!meta_read_lock()) return 1;
    meta_read_unlock();
    return 0;
  });
  EXPECT_EQ(reader.wait(), 0);
  meta_read_unlock();
  EXPECT_EQ(values(), kUnlocked);
}

// The handler cannot capture, so it reaches the shared board through this global. It is set before
// the fork, so the child's copy points at the same mapping.
Board *g_board = nullptr;
void count_signal(int) { ++g_board->signals; }

// A signal that interrupts the wait for the meta lock (its handler installed
// without SA_RESTART) does not cost the lock: the wait is resumed.
TEST_F(CacheLockTest, SignalDuringWriteWaitResumesTheWait) {
  SharedBoard board;
  g_board = board.get();
  ASSERT_TRUE(meta_read_lock());
  Child writer([&] {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, the signal makes the blocked semop fail with EINTR instead of restarting
    // it.
    sa.sa_flags = 0;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0) return 1;
    if (!meta_write_lock()) return 2;
    const bool holds = shm.value(0) == 1 && shm.value(1) == 1;
    meta_write_unlock();
    return holds ? 0 : 3;
  });
  ASSERT_TRUE(eventually([&] { return shm.waiting_for_zero(0) == 1; }));
  kill(writer.pid(), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return board->signals == 1; }));
  // The writer waits on the same semaphore again after the handler ran. Semaphore 1 shows that the
  // announcement was kept across the interruption.
  ASSERT_TRUE(eventually([&] { return shm.waiting_for_zero(0) == 1; })) << "the writer waits again";
  EXPECT_EQ(shm.value(1), 1);

  meta_read_unlock();
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(values(), kUnlocked);
}

// An unlock releases only a hold that its own process took: not another
// process's, and not a parent's that a forked child seems to inherit.
struct ForeignUnlockCase {
  const char *lock;
  std::function<bool()> take;
  std::function<void()> release;
  Values held;
};

void PrintTo(const ForeignUnlockCase &c, std::ostream *os) { *os << c.lock; }

class ForeignUnlock : public CacheLockTest, public ::testing::WithParamInterface<ForeignUnlockCase> {};

// A child forked before the take releases after it and must change nothing. A child forked during
// the hold inherits no SEM_UNDO adjustments, so its release must change nothing either. Only the
// parent's own release unlocks.
TEST_P(ForeignUnlock, ReleasesNothing) {
  const ForeignUnlockCase &c = GetParam();
  Gate go;
  Child stranger([&] {  // forked before the hold: never held anything
    if (!go.wait()) return 1;
    c.release();
    return values() == c.held ? 0 : 2;  // before exit undoes anything
  });
  ASSERT_TRUE(c.take());
  ASSERT_EQ(values(), c.held);

  Child forked([&] {  // forked during the hold: the kernel gives it none
    c.release();
    return values() == c.held ? 0 : 2;
  });
  EXPECT_EQ(forked.wait(), 0);
  EXPECT_EQ(values(), c.held);

  go.open();
  EXPECT_EQ(stranger.wait(), 0);
  EXPECT_EQ(values(), c.held);

  c.release();
  EXPECT_EQ(values(), kUnlocked);
}

INSTANTIATE_TEST_SUITE_P(
    CacheLock, ForeignUnlock,
    ::testing::Values(ForeignUnlockCase{"meta_read", meta_read_lock, meta_read_unlock, {1, 0, 0, 0}},
                      ForeignUnlockCase{"meta_write", meta_write_lock, meta_write_unlock, {1, 1, 0, 0}},
                      ForeignUnlockCase{"cache_write", [] { return cache_write_trylock() == 1; }, cache_write_unlock,
                                        {0, 0, 1, 1}},
                      ForeignUnlockCase{"cache_write_exported",
                                        [] { return check_and_update_cache_write_status(1) == 1; },
                                        clear_cache_write_status, {0, 0, 1, 1}}),
    [](const ::testing::TestParamInfo<ForeignUnlockCase> &param) { return std::string(param.param.lock); });

TEST_F(CacheLockTest, GuardsReleaseWhatTheyGotOnEveryPath) {
  {
    imacache::MetaReadGuard read;
    EXPECT_TRUE(read.owns());
    EXPECT_EQ(values(), (Values{1, 0, 0, 0}));
  }
  EXPECT_EQ(values(), kUnlocked);

  // The write guard releases in its destructor while the exception unwinds, so the set is unlocked
  // after EXPECT_THROW.
  EXPECT_THROW(
      {
        imacache::MetaWriteGuard write;
        EXPECT_TRUE(write.owns());
        throw std::runtime_error("failure inside the section");
      },
      std::runtime_error);
  EXPECT_EQ(values(), kUnlocked);

  {
    imacache::CacheWriteLock first;
    ASSERT_TRUE(first.owns());
    {
      // A second try in the same process fails at the wait-for-zero on semaphore 2, and its
      // contender count is given back.
      imacache::CacheWriteLock again;  // held already, by this very process
      EXPECT_FALSE(again.owns());
    }
    EXPECT_EQ(values(), (Values{0, 0, 1, 1})) << "the failed try released nothing";
    // Ownership passes to moved, which owns the hold; the values after the scope show it was
    // released.
    imacache::CacheWriteLock moved(std::move(first));
    EXPECT_TRUE(moved.owns());
  }
  EXPECT_EQ(values(), kUnlocked);
}

// With the set gone, every acquisition fails: the meta lock prints and
// carries on, the cache write lock says "not acquired" silently, and the
// unlocks that follow release (and print) nothing.
TEST_F(CacheLockTest, FailedOperationsPrintAndGoOn) {
  // Removing the set makes each semop fail with EINVAL, which is the "Invalid argument" in the
  // printed lines.
  ASSERT_EQ(semctl(shm.set(), 0, IPC_RMID), 0);
  imatest::StderrCapture err;

  EXPECT_FALSE(meta_read_lock());
  meta_read_unlock();
  // The unlock after a failed lock issues nothing and prints nothing; the one line comes from the
  // lock.
  EXPECT_EQ(err.text(), "semop: : Invalid argument\n");

  EXPECT_FALSE(meta_write_lock());
  meta_write_unlock();
  EXPECT_EQ(err.text(), "semop: : Invalid argument\nsemop: : Invalid argument\n");

  // The cache write try prints nothing when it fails, whether called directly or through the
  // exported call.
  EXPECT_EQ(cache_write_trylock(), 0);
  EXPECT_EQ(check_and_update_cache_write_status(0), 0);
  cache_write_unlock();
  EXPECT_EQ(err.text(), "semop: : Invalid argument\nsemop: : Invalid argument\n");
}

TEST_F(CacheLockTest, NothingIsLockedBeforeTheBlockIsMapped) {
  // With no meta block mapped, the meta locks print and fail, the cache write try fails silently,
  // and the set is left unlocked.
  imacache::g_meta = nullptr;
  imatest::StderrCapture err;
  EXPECT_FALSE(meta_read_lock());
  EXPECT_FALSE(meta_write_lock());
  EXPECT_EQ(cache_write_trylock(), 0);
  EXPECT_EQ(err.text(), "semop: : Invalid argument\nsemop: : Invalid argument\n");
  EXPECT_EQ(values(), kUnlocked);
}

}  // namespace
