#include "store/unique_fd.h"

#include <fcntl.h>

#include <cerrno>

#include "tolva/zq.h"

namespace imacache {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) (void)zq_close(fd_);
  fd_ = fd;
}

UniqueFd open_fd(const char *path, int flags, mode_t mode) {
  UniqueFd fd(open(path, flags | O_CLOEXEC, mode));
  if (fd.get() != 0) return fd;
  // Standard input was closed; keep 0 free so that the result reads as a file.
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 1);
  const int saved = errno;
  fd.reset(moved);
  errno = saved;
  return fd;
}

}  // namespace imacache
