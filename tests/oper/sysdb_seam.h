// Link seam over the system database client: the test program defines the
// sysdb calls, records them and forwards to the real ones, unless a test
// asked for one to fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imatest {

struct SysdbSeam {
  struct Set {
    std::string path;
    uint32_t type;
    std::vector<uint8_t> value;
    uint32_t flags;
  };

  // What the code under test did (successful binds and unbinds only).
  std::vector<std::string> bind_roots;
  int unbinds = 0;
  std::vector<Set> sets;
  std::vector<std::string> gets;
  std::vector<std::string> deletes;

  // Failures to inject: nonzero makes the call return that status.
  uint32_t fail_bind = 0;
  uint32_t fail_set = 0;
  std::string fail_set_suffix;  // only sets of a path ending with this (empty: all)

  bool recording = true;
};

SysdbSeam &sysdb_seam();

// Turns recording and failures off for the test's own database calls.
class SeamPaused {
 public:
  SeamPaused();
  ~SeamPaused();
  SeamPaused(const SeamPaused &) = delete;
  SeamPaused &operator=(const SeamPaused &) = delete;

 private:
  SysdbSeam saved_;
};

}  // namespace imatest
