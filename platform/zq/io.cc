// Input and output wrappers: the POSIX calls, with interrupted reads and
// writes repeated (see tolva/zq.h for why close is not).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "tolva/zq.h"

namespace {

template <typename Call>
ssize_t restarting(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

extern "C" ssize_t zq_read(int fd, void *buf, size_t count) {
  return restarting([&] { return read(fd, buf, count); });
}

extern "C" ssize_t zq_write(int fd, const void *buf, size_t count) {
  return restarting([&] { return write(fd, buf, count); });
}

extern "C" int zq_close(int fd) { return close(fd); }

extern "C" int _shm_open(const char *name, int oflag, mode_t mode) { return shm_open(name, oflag, mode); }

extern "C" void *zqos_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}
