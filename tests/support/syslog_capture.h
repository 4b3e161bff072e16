// A /dev/log of the test's own: collects what syslog(3) sends, in a thread,
// so senders never block on a full socket.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace imatest {

class SyslogCapture {
 public:
  explicit SyslogCapture(const std::string &path = "/dev/log");
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;

  // Every datagram received so far, as sent ("<PRI>timestamp ident: text").
  std::vector<std::string> messages();
  // Waits until a message containing `text` arrived; true when it did.
  bool wait_for(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until no message arrived for `quiet`; returns the count then.
  size_t settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  // Once settled, the messages containing `text`.
  std::vector<std::string> settled_with(const std::string &text);

 private:
  void run();

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

}  // namespace imatest
