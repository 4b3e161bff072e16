// The exact semaphore operations of each lock operation, and what happens
// when one of them fails. A seam over semop records every call and fails
// the ones a case names; everything else runs on the real set.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_lock.h"
#include "semop_seam.h"
#include "support/gate.h"
#include "support/sandbox.h"
#include "support/shared_meta.h"
#include "support/stderr_capture.h"

namespace {

using namespace imacache;
using seam::Call;
using Values = std::array<int, 4>;

// The flags are written as numbers to keep the expected calls short; the static_assert ties them
// to the macros.
constexpr int U = 4096;    // SEM_UNDO
constexpr int UN = 6144;   // SEM_UNDO | IPC_NOWAIT
static_assert(U == SEM_UNDO && UN == (SEM_UNDO | IPC_NOWAIT));

// Expected entries are (semaphore, operation, flags). A reader adds to semaphore 0 and waits for
// semaphore 1 to be zero in one atomic call, so it never counts as active while a writer is
// announced.
const Call kReadAcquire{{0, +1, U}, {1, 0, U}};
const Call kReadRelease{{0, -1, U}};
// A writer announces on semaphore 1 in its own call. It then waits for semaphore 0 to be zero and
// takes it, so new readers are held back while it waits.
const Call kWriterAnnounce{{1, +1, U}};
const Call kWriterTake{{0, 0, U}, {0, +1, U}};
const Call kWriterWithdraw{{1, -1, U}};
const Call kWriteRelease{{0, -1, U}, {1, -1, U}};
// The cache write try never waits: it counts itself on semaphore 3, takes semaphore 2 only if it
// is zero, and on failure gives the semaphore 3 count back.
const Call kTryEnter{{3, +1, UN}};
const Call kTryTake{{2, 0, UN}, {2, +1, UN}};
const Call kTryLeave{{3, -1, UN}};
const Call kCacheRelease{{2, -1, UN}, {3, -1, UN}};

// Counts the occurrences of "semop: ", one per printed failure line.
size_t count_prints(const std::string &text) {
  size_t n = 0;
  for (size_t at = text.find("semop: "); at != std::string::npos; at = text.find("semop: ", at + 1)) ++n;
  return n;
}

class SequenceTest : public ::testing::Test {
 protected:
  // shm is constructed before SetUp, so any semop calls it issued are forgotten here.
  void SetUp() override { seam::reset(); }

  Values values() const { return {shm.value(0), shm.value(1), shm.value(2), shm.value(3)}; }

  imatest::SharedMeta shm;
};

TEST_F(SequenceTest, EachOperationIssuesItsSequence) {
  struct Step {
    const char *operation;
    std::function<void()> run;
    std::vector<Call> calls;
  };
  const Step steps[] = {
      {"meta_read_lock", [] { EXPECT_TRUE(meta_read_lock()); }, {kReadAcquire}},
      {"meta_read_unlock", meta_read_unlock, {kReadRelease}},
      {"meta_write_lock", [] { EXPECT_TRUE(meta_write_lock()); }, {kWriterAnnounce, kWriterTake}},
      {"meta_write_unlock", meta_write_unlock, {kWriteRelease}},
      {"cache_write_trylock", [] { EXPECT_EQ(cache_write_trylock(), 1); }, {kTryEnter, kTryTake}},
      {"cache_write_unlock", cache_write_unlock, {kCacheRelease}},
  };
  for (const Step &step : steps) {
    // The seam is reset for each step so that step's calls are compared alone. The steps run in
    // order, each unlock releasing the lock taken just before it.
    seam::reset();
    step.run();
    EXPECT_EQ(seam::calls(), step.calls) << step.operation;
  }
  EXPECT_EQ(values(), (Values{0, 0, 0, 0}));
}

// A try against a real holder fails at once with EAGAIN, is not retried,
// and gives its contender count back.
TEST_F(SequenceTest, LosingTryIsNotRetriedAndGivesBackItsCount) {
  imatest::Gate held;
  imatest::Child holder([&] {
    if (cache_write_trylock() != 1) return 1;
    held.open();
    for (;;) pause();
  });
  ASSERT_TRUE(held.wait());
  // The seam is reset after the holder has its hold, so only this try is recorded.
  seam::reset();
  imatest::StderrCapture err;
  EXPECT_EQ(cache_write_trylock(), 0);
  EXPECT_EQ(seam::calls(), (std::vector<Call>{kTryEnter, kTryTake, kTryLeave}));
  EXPECT_EQ(values(), (Values{0, 0, 1, 1}));
  // Losing to a holder is not an error and prints nothing.
  EXPECT_EQ(err.text(), "");
}

struct FailureCase {
  const char *name;
  std::vector<int> outcomes;  // errno of each call in turn, 0 = real call
  std::function<bool()> lock;
  bool acquired;
  std::vector<Call> lock_calls;
  Values held;
  std::function<void()> unlock;
  std::vector<Call> unlock_calls;
  Values after;
  size_t prints;  // "semop: " lines over lock and unlock
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class FailedStep : public SequenceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedStep, ReleasesOnlyWhatWasAcquired) {
  const FailureCase &c = GetParam();
  imatest::StderrCapture err;
  // The planned outcomes run on through lock and then unlock in order. In write_release_fails, for
  // example, the third outcome hits the unlock's release.
  seam::plan(c.outcomes);
  EXPECT_EQ(c.lock(), c.acquired);
  EXPECT_EQ(seam::calls(), c.lock_calls);
  EXPECT_EQ(values(), c.held);

  // Only the recorded calls are cleared, so outcomes still planned apply to the unlock.
  seam::clear_calls();
  c.unlock();
  EXPECT_EQ(seam::calls(), c.unlock_calls);
  EXPECT_EQ(values(), c.after);
  EXPECT_EQ(count_prints(err.text()), c.prints) << err.text();
}

// Turns the try's int result into the bool that a FailureCase lock returns.
bool try_cache_write() { return cache_write_trylock() == 1; }

constexpr Values kFree{0, 0, 0, 0};
using Calls = std::vector<Call>;

// Reading the cases: EINTR is retried silently, so the lock still succeeds. A failed take makes
// the writer withdraw its announcement; if the withdrawal also fails, the announcement stays
// ({0,1,0,0}) and the unlock withdraws only that. A failed release leaves the hold in place. A
// cache try whose leave fails keeps its contender count, which cache_write_unlock does not give
// back.
INSTANTIATE_TEST_SUITE_P(
    CacheLock, FailedStep,
    ::testing::Values(
        FailureCase{"read_acquire_fails", {EIDRM}, meta_read_lock, false, {kReadAcquire}, kFree,
                    meta_read_unlock, {}, kFree, 1},
        FailureCase{"read_acquire_interrupted", {EINTR}, meta_read_lock, true, {kReadAcquire, kReadAcquire},
                    {1, 0, 0, 0}, meta_read_unlock, {kReadRelease}, kFree, 0},
        FailureCase{"announce_fails", {EIDRM}, meta_write_lock, false, {kWriterAnnounce}, kFree,
                    meta_write_unlock, {}, kFree, 1},
        FailureCase{"take_fails", {0, EIDRM}, meta_write_lock, false, {kWriterAnnounce, kWriterTake, kWriterWithdraw},
                    kFree, meta_write_unlock, {}, kFree, 1},
        FailureCase{"take_and_withdraw_fail", {0, EIDRM, EIDRM}, meta_write_lock, false,
                    {kWriterAnnounce, kWriterTake, kWriterWithdraw}, {0, 1, 0, 0}, meta_write_unlock,
                    {kWriterWithdraw}, kFree, 2},
        FailureCase{"take_interrupted", {0, EINTR}, meta_write_lock, true, {kWriterAnnounce, kWriterTake, kWriterTake},
                    {1, 1, 0, 0}, meta_write_unlock, {kWriteRelease}, kFree, 0},
        FailureCase{"write_release_fails", {0, 0, EIDRM}, meta_write_lock, true, {kWriterAnnounce, kWriterTake},
                    {1, 1, 0, 0}, meta_write_unlock, {kWriteRelease}, {1, 1, 0, 0}, 1},
        FailureCase{"try_enter_fails", {EAGAIN}, try_cache_write, false, {kTryEnter}, kFree, cache_write_unlock,
                    {}, kFree, 0},
        FailureCase{"try_take_fails", {0, EAGAIN}, try_cache_write, false, {kTryEnter, kTryTake, kTryLeave}, kFree,
                    cache_write_unlock, {}, kFree, 0},
        FailureCase{"try_take_and_leave_fail", {0, EAGAIN, EIDRM}, try_cache_write, false,
                    {kTryEnter, kTryTake, kTryLeave}, {0, 0, 0, 1}, cache_write_unlock, {}, {0, 0, 0, 1}, 1},
        FailureCase{"cache_release_fails", {0, 0, EIDRM}, try_cache_write, true, {kTryEnter, kTryTake},
                    {0, 0, 1, 1}, cache_write_unlock, {kCacheRelease}, {0, 0, 1, 1}, 1}),
    [](const ::testing::TestParamInfo<FailureCase> &param) { return std::string(param.param.name); });

}  // namespace
