/*
 * Decides whether a cache directory may be used by lstat-ing the path itself. directory_state
 * classifies the path, is_trusted_directory turns that into true or an errno, and
 * use_private_directory makes the directory only when it is absent.
 */
#include "cache/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "diag/log.h"
#include "store/block_format.h"

namespace imacache {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

}  // namespace

DirectoryState directory_state(const char *path) {
  // "dir/" would name what a link "dir" points to.
  std::array<char, kPathSize> own{};
  size_t length = std::strlen(path);
  while (length > 1 && path[length - 1] == '/') --length;
  if (length == 0 || length >= own.size()) return DirectoryState::untrusted;
  std::memcpy(own.data(), path, length);

  struct stat st {};
  // Any lstat failure other than ENOENT counts as untrusted, so use_private_directory never
  // creates a directory there.
  if (lstat(own.data(), &st) != 0) return errno == ENOENT ? DirectoryState::absent : DirectoryState::untrusted;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & kWritableByOthers) != 0) {
    return DirectoryState::untrusted;
  }
  return DirectoryState::trusted;
}

bool is_trusted_directory(const char *path, const char *step) {
  switch (directory_state(path)) {
    case DirectoryState::trusted:
      return true;
    case DirectoryState::absent:
      errno = ENOENT;
      return false;
    case DirectoryState::untrusted:
      break;
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, step,
             "%s is not a directory of this user's alone (another owner, writable by others, or a link): refused",
             path);
  errno = EPERM;
  return false;
}

bool use_private_directory(const char *path, const char *step) {
  if (is_trusted_directory(path, step)) return true;
  if (errno != ENOENT) return false;
  return mkdir(path, 0700) == 0;
}

}  // namespace imacache
