#include "store/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "diag/log.h"

namespace imacache {

OpenedFile open_regular_file(const char *path, int flags) {
  UniqueFd fd = open_fd(path, flags | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) {
    // A link (ELOOP), a directory opened for writing, a FIFO or socket
    // without a peer: something stands there, and it is no block.
    const int err = errno;
    const bool planted = err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV;
    errno = err;
    return {UniqueFd(), planted ? FileKind::not_regular : FileKind::unopened};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return {UniqueFd(), FileKind::unopened};
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {UniqueFd(), FileKind::not_regular};
  }
  return {std::move(fd), FileKind::regular};
}

OpenedFile open_block_file(const char *path, int flags, const char *step) {
  OpenedFile opened = open_regular_file(path, flags);
  if (opened.kind == FileKind::not_regular) {
    const int err = errno;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, step, "%s is not a regular file, refused as a block", path);
    errno = err;
  }
  return opened;
}

}  // namespace imacache
