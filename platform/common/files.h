// Small file helpers shared by the platform layers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva {

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd &) = delete;
  ScopedFd &operator=(const ScopedFd &) = delete;
  ~ScopedFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Creates `dir` and its missing parents with `mode`; 0 or an errno value.
int make_directories(const std::string &dir, unsigned mode);

// Appends `line` with one write(2), so lines of several processes never mix.
bool append_line(int fd, std::string_view line);

// "2026-12-12T15:27:49.123" in local time.
std::string timestamp_now();

// True when `name` is a relative path without "." or ".." components.
bool is_plain_relative_path(std::string_view name);

// Replaces `path` with `bytes` in one step: readers see the old file or the
// new one, never a part. The new file has `mode`. 0 or an errno value.
int write_file_atomically(const std::string &path, std::string_view bytes, unsigned mode);

// Reads the regular file `path` whole into `out` when it holds at most
// `limit` bytes. 0, EFBIG when it is larger, or another errno value.
int read_file_limited(const std::string &path, size_t limit, std::string &out);

// The same for a file already open as `fd` (EINVAL when it is no regular file).
int read_descriptor_limited(int fd, size_t limit, std::string &out);

}  // namespace tolva
