/*
 * Small file helpers: directory creation prefix by prefix, looped writes, a local millisecond
 * timestamp, a relative-path check, replacement of a file through a temporary in its own
 * directory, and bounded reads. Errors come back as errno values, and the readers fill their
 * output only on success.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace tolva {

// A released descriptor is -1, so it is never closed twice.
ScopedFd::~ScopedFd() {
  if (fd_ >= 0) close(fd_);
}

int make_directories(const std::string &dir, unsigned mode) {
  if (dir.empty()) return EINVAL;
  // Starting at 1 skips an empty prefix: "/a/b" tries "/a", then "/a/b".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST also covers an existing non-directory, hence this check.
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool append_line(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string timestamp_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
  return text;
}

bool is_plain_relative_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // "a//b" fails on its empty part, while a trailing slash as in "a/" ends the loop and passes.
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

int write_file_atomically(const std::string &path, std::string_view bytes, unsigned mode) {
  const size_t slash = path.rfind('/');
  // The temporary stays in the target's directory so the rename never crosses file systems:
  // "/x/conf" gives "/x/.conf.tmp.<pid>.<serial>".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return EINVAL;
  static std::atomic<unsigned> serial{0};  // two threads may replace the same file
  const std::string temp =
      dir + "." + base + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1));

  ScopedFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
  if (fd.get() < 0) return errno;
  int err = 0;
  // fchmod sets the exact mode that the umask may have narrowed at open; fsync stores the bytes
  // before the rename can expose them.
  if (fchmod(fd.get(), mode & 07777) != 0 || !append_line(fd.get(), bytes) || fsync(fd.get()) != 0) err = errno;
  // Closed by hand so that a failing close is reported rather than lost in the destructor.
  if (close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(temp.c_str());
  return err;
}

int read_file_limited(const std::string &path, size_t limit, std::string &out) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return read_descriptor_limited(fd.get(), limit, out);
}

int read_descriptor_limited(int fd, size_t limit, std::string &out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  std::string text;
  text.reserve(std::min(limit, static_cast<size_t>(st.st_size)));  // no stray copies of a secret
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    // Reading goes on to end of file rather than trusting st_size, so a file that grew past
    // `limit` still gives EFBIG.
    if (text.size() + static_cast<size_t>(n) > limit) return EFBIG;
    text.append(chunk, static_cast<size_t>(n));
  }
  out = std::move(text);
  return 0;
}

}  // namespace tolva
