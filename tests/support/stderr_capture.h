// Collects what the process writes to standard error while it lives.
#pragma once

#include <string>

namespace imatest {

class StderrCapture {
 public:
  StderrCapture();   // redirects fd 2 into a temporary file
  ~StderrCapture();  // puts fd 2 back
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string text() const;  // everything written so far

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace imatest
