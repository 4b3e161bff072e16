/*
 * Wraps calls the library makes while it builds or rebuilds the meta block, so that a test child
 * can be killed at a chosen step. Each wrapper resolves the real function once, calls it, then
 * reports its step to reached. reached counts down the number set by kill_at and sends SIGKILL to
 * its own process when the count reaches zero. The state belongs to one process, so kill_at must
 * be called in the child before the library starts. flock instead sleeps once, before its first
 * real call.
 */
#include "startup_seams.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <thread>

#include "support/seam.h"
#include "tolva/sysdb.h"

namespace interrupted {
namespace {

bool g_armed = false;
BuildStep g_step = BuildStep::sizing;
uint32_t g_left = 0;
std::chrono::milliseconds g_flock_delay{0};

// Kills only when armed, when the step matches and when this reach brings g_left to zero: with
// kill_at(rebuild, 2) the first block-file open passes and the second kills.
void reached(BuildStep step) {
  if (!g_armed || g_step != step || --g_left != 0) return;
  kill(getpid(), SIGKILL);
}

// readlink writes no terminating NUL, so the view takes its length from n; a failed lookup gives
// an empty view, which matches no path.
std::string_view target_of(int fd, char (&buffer)[PATH_MAX]) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buffer, sizeof buffer - 1);
  return n > 0 ? std::string_view(buffer, static_cast<size_t>(n)) : std::string_view();
}

}  // namespace

// Rearming replaces the step and restarts the count.
void kill_at(BuildStep step, uint32_t n) {
  g_armed = true;
  g_step = step;
  g_left = n;
}

void delay_first_flock(std::chrono::milliseconds delay) { g_flock_delay = delay; }

}  // namespace interrupted

using interrupted::BuildStep;

// Default visibility keeps these definitions exported from the test program, so the dynamic linker
// binds the library's calls to them.
#define SEAM extern "C" __attribute__((visibility("default")))

// flock(2) shares its name with fcntl's struct flock.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
SEAM int flock(int fd, int operation) noexcept {
  static auto *real = imatest::real_function<int(int, int)>("flock");
  // The delay is zeroed after the sleep, so only the first flock of the process waits and later
  // ones go straight through.
  if (interrupted::g_flock_delay.count() > 0) {
    std::this_thread::sleep_for(interrupted::g_flock_delay);
    interrupted::g_flock_delay = std::chrono::milliseconds{0};
  }
  return real(fd, operation);
}
#pragma GCC diagnostic pop

SEAM int ftruncate(int fd, off_t length) noexcept {
  static auto *real = imatest::real_function<int(int, off_t)>("ftruncate");
  const int rc = real(fd, length);
  char buffer[PATH_MAX];
  // The descriptor is named through its /proc link; only the meta block's shared-memory object
  // counts as sizing, and only after the real resize has run.
  if (interrupted::target_of(fd, buffer) == "/dev/shm/ima_cache_meta") interrupted::reached(BuildStep::sizing);
  return rc;
}

SEAM int semctl(int id, int number, int command, ...) noexcept {
  static auto *real = imatest::real_function<int(int, int, int, ...)>("semctl");
  va_list args;
  va_start(args, command);
  // One word of the variadic fourth argument is read and handed on unchanged.
  const unsigned long arg = va_arg(args, unsigned long);
  va_end(args);
  const int rc = real(id, number, command, arg);
  // Setting the value of semaphore 0 marks the lock set as made.
  if (command == SETVAL && number == 0) interrupted::reached(BuildStep::lock_set);
  return rc;
}

SEAM int mkdir(const char *path, mode_t mode) noexcept {
  static auto *real = imatest::real_function<int(const char *, mode_t)>("mkdir");
  const int rc = real(path, mode);
  // Any directory whose path holds this piece counts as this boot's cache directory.
  if (std::string_view(path).find("/ima/ima_cache_") != std::string_view::npos) {
    interrupted::reached(BuildStep::directory);
  }
  return rc;
}

SEAM int open(const char *path, int flags, ...) {
  static auto *real = imatest::real_function<int(const char *, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  const int fd = real(path, flags, mode);
  const std::string_view name(path);
  // Only read-only opens of cache block files count, as the rebuild reading them; writes to blocks
  // pass without counting.
  if ((flags & O_ACCMODE) == O_RDONLY && name.find("/ima-cache-") != std::string_view::npos) {
    interrupted::reached(BuildStep::rebuild);
  }
  return fd;
}

SEAM uint32_t sysdb_item_set(sysdb_handle_t h, const char *path, uint32_t type, const void *value, uint32_t length,
                             uint32_t flags) {
  static auto *real =
      imatest::real_function<uint32_t(sysdb_handle_t, const char *, uint32_t, const void *, uint32_t, uint32_t)>(
          "sysdb_item_set");
  // Here reached runs before the real call, so a kill at this step leaves that item unset.
  interrupted::reached(BuildStep::publish);
  return real(h, path, type, value, length, flags);
}
