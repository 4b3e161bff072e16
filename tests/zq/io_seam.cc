/*
 * Replaces read and write with exported definitions. While a budget remains for the armed
 * descriptor, each call fails with EINTR and is counted; every other call goes to the next
 * definition, which dlsym(RTLD_NEXT) finds.
 */
#include "io_seam.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> g_fd{-1};
std::atomic<int> g_left{0};
std::atomic<int> g_done{0};

bool interrupt(int fd) {
  if (fd != g_fd.load() || g_left.load() <= 0) return false;
  --g_left;
  ++g_done;
  errno = EINTR;
  return true;
}

template <typename Fn>
Fn real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace zqtest {

// Replaces any earlier arming; the count of failures handed out is never reset.
void interrupt_next_calls(int fd, int times) {
  g_left = times;
  g_fd = fd;
}

int interrupted_calls() { return g_done.load(); }

}  // namespace zqtest

// Visible, so the platform library's calls bind to these definitions.
#define SEAM extern "C" __attribute__((visibility("default")))

SEAM ssize_t read(int fd, void *buf, size_t count) {
  // The static local resolves the real call once, on first use.
  static const auto next = real<ssize_t (*)(int, void *, size_t)>("read");
  if (interrupt(fd)) return -1;
  return next(fd, buf, count);
}

SEAM ssize_t write(int fd, const void *buf, size_t count) {
  static const auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
  if (interrupt(fd)) return -1;
  return next(fd, buf, count);
}
