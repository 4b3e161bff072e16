/*
 * Binds a Unix datagram socket at path and lets a reader thread copy each datagram into messages_
 * under mutex_. messages() returns a copy, wait_for polls those copies for a substring, and settle
 * waits until the count stops changing. The destructor sets stop_, joins the thread, then closes
 * and unlinks the socket.
 */
#include "support/syslog_capture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace imatest {

SyslogCapture::SyslogCapture(const std::string &path) : path_(path) {
  // Removes any socket file left at the path, because bind fails on a path that already exists.
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
    return;
  }
  reader_ = std::thread([this] { run(); });
}

SyslogCapture::~SyslogCapture() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

void SyslogCapture::run() {
  char buf[8192];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms poll timeout lets the loop notice stop_ within about that long.
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.emplace_back(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> SyslogCapture::messages() {
  std::lock_guard<std::mutex> hold(mutex_);
  return messages_;
}

bool SyslogCapture::wait_for(const std::string &text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (const std::string &m : messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<std::string> SyslogCapture::settled_with(const std::string &text) {
  settle();
  std::vector<std::string> found;
  for (std::string &m : messages()) {
    if (m.find(text) != std::string::npos) found.push_back(std::move(m));
  }
  return found;
}

// Returns only after one full quiet interval with no new message; e.g. counts of 3, then 5, then 5
// return 5 after two sleeps.
size_t SyslogCapture::settle(std::chrono::milliseconds quiet) {
  size_t last = messages().size();
  for (;;) {
    std::this_thread::sleep_for(quiet);
    size_t now = messages().size();
    if (now == last) return now;
    last = now;
  }
}

}  // namespace imatest
