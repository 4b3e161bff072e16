// No C++ exception crosses the C interface: with every allocation failing
// while it runs, each exported call returns (its failure result, or its
// result when it needed no memory), the process lives on, and no lock of
// the cache is left held.
#include <gtest/gtest.h>
#include <sys/sem.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "cache/lock_set.h"
#include "imacache/cache.h"
#include "imacache/cache_lock.h"
#include "imacache/kernel.h"
#include "imacache/oper.h"
#include "imacache/reader.h"
#include "kernelsim.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace {

bool g_fail = false;
int g_refused = 0;

void *allocate(std::size_t size) {
  if (g_fail) {
    ++g_refused;
    throw std::bad_alloc();
  }
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

struct Call {
  const char *name;
  std::function<long()> call;
  long failure;  // what the call gives when memory ran out inside it
};

// The semaphores of the lock set, all at rest.
bool locks_at_rest() {
  const int set = semget(imacache::lock_set_key(), 0, 0);
  if (set < 0) return true;
  for (int n = 0; n < 4; ++n) {
    if (semctl(set, n, GETVAL) != 0) return false;
  }
  return true;
}

TEST(Boundary, AnExceptionInsideIsTheCallsFailure) {
  imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::install_chip_credentials();
  kernelsim::KernelSim kernel(imatest::test_kernel_options(true));
  kernel.boot();
  kernel.publish(3);

  const Call calls[] = {
      {"at_ima_cache_init (building)", [] { return long{at_ima_cache_init()}; }, -1},
      {"at_ima_cache_init (later)", [] { return long{at_ima_cache_init()}; }, -1},
      {"ima_cache_read_job", [] { return long{ima_cache_read_job(1)}; }, 0xFFFFFFFFL},
      {"at_ima_cache_read_start",
       [] {
         IMACacheChunk chunk{};
         uint8_t block = 0;
         uint32_t offset = 0;
         int32_t fd = -1;
         const int r = at_ima_cache_read_start(1, &chunk, &block, &offset, &fd, nullptr);
         at_ima_cache_read_done(&block, &offset, &fd);
         return long{r};
       },
       -1},
      {"validate_all_blocks", [] { return long{validate_all_blocks()}; }, -1},
      {"update_cache_oper_data", [] { return long{update_cache_oper_data(1, 0, 0, 1, nullptr)}; }, 0xFFFFFFFFL},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    imatest::Child process([&c] {
      imatest::DiagSession diag;
      // What comes before the call is made with memory to spare.
      if (std::string(c.name) != "at_ima_cache_init (building)" && at_ima_cache_init() != 1) return 10;
      g_fail = true;
      const long result = c.call();
      g_fail = false;
      if (g_refused > 0 && result != c.failure) return 11;
      return locks_at_rest() ? 0 : 12;
    });
    EXPECT_EQ(process.wait(std::chrono::seconds(60)), 0);
  }
}

}  // namespace
