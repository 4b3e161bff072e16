// Helpers for tests that run inside the namespace sandbox.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace imatest {

// True when the process runs inside imasandbox (its root carries a marker).
bool inside_sandbox();

// Writes `text` to `path`, creating parent directories; fails the test on error.
void write_file(const std::string &path, const std::string &text, unsigned mode = 0644);
std::string read_file(const std::string &path);

// Removes `root` and everything below it, clearing the immutable attribute
// of closed block files first; never through a link. False when something
// stayed.
bool remove_tree(const std::string &root);

// A forked child process running `body`; its return value is the exit status.
class Child {
 public:
  explicit Child(const std::function<int()> &body);
  Child(Child &&other) noexcept;
  Child &operator=(Child &&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Waits up to `limit`; returns the exit status, 128 + signal when killed, or
  // -1 on timeout (the child is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
};

}  // namespace imatest
