/*
 * Writes the file under a temporary name in the target's directory, syncs it, renames it over the
 * target, then syncs the directory. TemporaryFile closes and removes the temporary file on every
 * early return, until keep() follows a successful rename. The result is empty on success;
 * otherwise it names the failing step, with strerror.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace imacli {
namespace {

std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

class TemporaryFile {
 public:
  // mkostemp rewrites the XXXXXX in place, so the path is held as a writable, NUL-terminated
  // buffer.
  explicit TemporaryFile(std::string path_template) : path_(path_template.begin(), path_template.end()) {
    path_.push_back('\0');
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    created_ = fd_ >= 0;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (created_ && !kept_) unlink(path_.data());
  }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  int fd() const { return fd_; }
  const char *path() const { return path_.data(); }
  // fd_ is set to -1 before closing, so the destructor never closes the descriptor a second time.
  bool close_file() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }
  void keep() { kept_ = true; }

 private:
  std::vector<char> path_;
  int fd_;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

std::string write_file_atomically(const std::string &path, std::string_view contents, mode_t mode) {
  const size_t slash = path.rfind('/');
  // "log" gives dir ".", "/log" gives "/", and "a/b" gives "a"; a path ending in '/' leaves an
  // empty name and is refused.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return "not a file name: " + path;

  TemporaryFile file(dir + "/." + name + ".XXXXXX");
  if (file.fd() < 0) return failure("cannot create a file in " + dir);
  if (fchmod(file.fd(), mode) != 0) return failure(std::string("fchmod ") + file.path());
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(file.fd(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as a failure, so the loop cannot spin.
    if (n <= 0) return failure(std::string("write ") + file.path());
    done += static_cast<size_t>(n);
  }
  if (fsync(file.fd()) != 0) return failure(std::string("fsync ") + file.path());
  if (!file.close_file()) return failure(std::string("close ") + file.path());
  if (rename(file.path(), path.c_str()) != 0) return failure("rename to " + path);
  file.keep();
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);  // the rename is made; a directory that cannot sync changes nothing
    close(dir_fd);
  }
  return {};
}

}  // namespace imacli
