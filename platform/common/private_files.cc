/*
 * Checks, creates and reads paths so that only the effective user can have made or changed them:
 * each level is looked at with lstat, and a file is checked on its open descriptor.
 */
#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"

namespace tolva {

int check_private_directory(const std::string &dir) {
  std::string own = dir;
  while (own.size() > 1 && own.back() == '/') own.pop_back();  // "dir/" names what a link "dir" points to
  struct stat st {};
  if (lstat(own.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return ENOTDIR;
  // A link fails here as EPERM, because its own entry is not a directory.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

int check_private_directories(const std::string &base, const std::string &dir) {
  if (int err = check_private_directory(base); err != 0) return err;
  // Base "/b" with dir "/b/x/y" checks "/b", "/b/x", then "/b/x/y".
  for (size_t at = base.size() + 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    if (int err = check_private_directory(dir.substr(0, at)); err != 0) return err;
  }
  return 0;
}

int make_private_directories(const std::string &base, const std::string &dir, unsigned mode) {
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = make_directories(base.substr(0, slash), 0755); err != 0) return err;
  }
  // Parents above base get 0755 unchecked; from base down, each level is made and then checked
  // before anything is made inside it.
  for (size_t at = base.size(); at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (int err = check_private_directory(part); err != 0) return err;
  }
  return 0;
}

int read_private_file_limited(const std::string &path, size_t limit, std::string &out) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which is then refused as EINVAL.
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode) && (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) return EPERM;
  return read_descriptor_limited(fd.get(), limit, out);
}

}  // namespace tolva
