// A one-line progress bar on stderr, drawn only when stderr is a terminal.
#pragma once

#include <cstdint>

namespace imacli {

class Progress {
 public:
  Progress(const char *what, uint64_t total);
  ~Progress();  // clears the line
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  void step();
  // Starts over with another total.
  void reset(uint64_t total);

 private:
  const char *what_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool shown_;
};

}  // namespace imacli
