/*
 * Redirects fd 2 into an unnamed temporary file and later puts it back. text() reads that file
 * from offset zero with pread, which leaves the write offset untouched.
 */
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace imatest {

StderrCapture::StderrCapture() {
  // Flushing first keeps output that was already buffered out of the capture.
  std::fflush(stderr);
  file_ = open("/tmp", O_TMPFILE | O_RDWR, 0600);
  saved_ = dup(STDERR_FILENO);
  if (file_ < 0 || saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) {
    throw std::system_error(errno, std::generic_category(), "capture stderr");
  }
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  close(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace imatest
