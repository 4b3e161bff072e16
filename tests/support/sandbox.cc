/*
 * File and process helpers for sandboxed tests: a check for the marker, whole-file write and read,
 * a tree removal that clears the immutable flag before it unlinks, and Child, which forks a body
 * and later reaps it within a deadline or kills it.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace imatest {

bool inside_sandbox() { return access("/.imasandbox", F_OK) == 0; }

void write_file(const std::string &path, const std::string &text, unsigned mode) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  {
    // The inner scope closes the stream before permissions are set. ASSERT_TRUE returns from this
    // void function on failure and skips the rest.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << "cannot write " << path;
    out << text;
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

int remove_entry(const char *path, const struct stat *st, int, struct FTW *) {
  // nftw runs with FTW_DEPTH, so a directory arrives only after its entries are gone. ENOENT
  // counts as already removed.
  if (S_ISDIR(st->st_mode)) return rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
  // O_NOFOLLOW keeps the flag change off the target of a link, and O_NONBLOCK keeps the open from
  // blocking on a fifo.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
  }
  return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

bool remove_tree(const std::string &root) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return true;
  return nftw(root.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) == 0;
}

Child::Child(const std::function<int()> &body) {
  pid_ = fork();
  // In the child, the return value of body becomes the exit status through _exit, which skips
  // atexit handlers and the flushing of stdio streams.
  if (pid_ == 0) {
    int rc = body();
    _exit(rc);
  }
}

Child::Child(Child &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A child killed by a signal maps to 128 plus the signal number; e.g. SIGKILL (9) gives 137.
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace imatest
