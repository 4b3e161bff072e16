/*
 * Defines zq_write so the library's writes pass through here: an armed write is cut to the partial
 * count, the next fails with ENOSPC, and later writes reach the real function.
 */
#include "write_seam.h"

#include <cerrno>

#include <algorithm>

#include "support/seam.h"
#include "tolva/zq.h"

namespace {

bool g_armed = false;
bool g_fail_next = false;
size_t g_partial = 0;

}  // namespace

namespace faulttest {

void fill_disk_at_next_write(size_t partial) {
  g_armed = true;
  g_fail_next = false;
  g_partial = partial;
}

}  // namespace faulttest

extern "C" ssize_t zq_write(int fd, const void *buf, size_t count) {
  static auto *real = imatest::real_function<ssize_t(int, const void *, size_t)>("zq_write");
  if (g_fail_next) {
    g_fail_next = false;
    errno = ENOSPC;
    return -1;
  }
  if (g_armed) {
    g_armed = false;
    g_fail_next = true;
    // A partial larger than count moves count.
    return real(fd, buf, std::min(g_partial, count));
  }
  return real(fd, buf, count);
}
