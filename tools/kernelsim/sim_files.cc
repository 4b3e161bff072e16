/*
 * File helpers for the simulator, each throwing std::runtime_error with the action, the path and
 * the errno text on failure. write_file_atomically writes a temporary beside the target and
 * renames it over, so readers see either the old file or the new one. The other helpers read a
 * whole file, remove a file, touch one and create directory chains, treating a missing file or an
 * existing directory as success.
 */
#include "sim_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "scoped_fd.h"

namespace kernelsim {
namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path, int err) {
  throw std::runtime_error("kernelsim: " + what + " " + path + ": " + std::strerror(err));
}

void write_all(int fd, std::span<const uint8_t> bytes, const std::string &path) {
  while (!bytes.empty()) {
    // Short writes resume where they stopped, and EINTR retries the write.
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing", path, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

}  // namespace

void write_file_atomically(const std::string &path, std::span<const uint8_t> bytes, unsigned mode) {
  const size_t slash = path.rfind('/');
  // The temporary sits in the target's own directory so rename stays within one file system, and
  // carries the pid so two processes do not share it; for a path with no slash, slash + 1 is 0 and
  // the temporary goes in the current directory.
  const std::string temp = path.substr(0, slash + 1) + ".tmp-" + path.substr(slash + 1) + "-" +
                           std::to_string(getpid());
  {
    Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) fail("creating", temp, errno);
    try {
      // The mode given to open is masked by the umask, so fchmod sets the exact mode before the
      // file becomes visible.
      if (fchmod(fd.get(), mode) != 0) fail("setting the mode of", temp, errno);
      write_all(fd.get(), bytes, temp);
      // Closed before the rename, so a failing close stops the file from being published and
      // removes the temporary.
      if (fd.close_now() != 0) fail("closing", temp, errno);
    } catch (...) {
      unlink(temp.c_str());
      throw;
    }
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may change it.
    const int err = errno;
    unlink(temp.c_str());
    fail("renaming onto", path, err);
  }
}

void write_file_atomically(const std::string &path, std::string_view text, unsigned mode) {
  write_file_atomically(path, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()), mode);
}

std::optional<Bytes> read_file_if_exists(const std::string &path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("opening", path, errno);
  }
  Bytes bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("reading", path, errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

void remove_file(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("removing", path, errno);
}

void make_directories(const std::string &dir, unsigned mode) {
  // Creates each prefix that ends before a slash, then the full path: "/run/kernelsim" makes
  // "/run", then "/run/kernelsim"; EEXIST skips those already there.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) fail("creating", prefix, errno);
  }
}

void touch_file(const std::string &path, unsigned mode) {
  // Without O_TRUNC an existing file keeps its contents; the descriptor closes when fd leaves
  // scope.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) fail("creating", path, errno);
}

}  // namespace kernelsim
