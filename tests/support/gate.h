// A one-way signal between processes over a pipe: one side opens the gate
// (writes a byte), the other waits for it with a limit. Made before fork, so
// parent and child share it; one gate serves any number of passes.
#pragma once

#include <chrono>

namespace imatest {

class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;

  void open();
  // True when a pass came within `limit`; each open() lets one wait through.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace imatest
