// The pieces every imacache command shares: exit statuses, option parsing,
// the diagnostics a library client sets up, and opening the cache the way
// the agent does, with a clear message for each way that can fail.
#pragma once

#include <sysexits.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imacache/meta.h"

namespace imacli {

constexpr int kOk = 0;
constexpr int kFailed = 1;       // a drain failed, or verify found something
constexpr int kNoLibrary = 2;    // the library would not start
constexpr int kDamagedMeta = EX_DATAERR;     // 65
constexpr int kNoCache = EX_UNAVAILABLE;     // 69
constexpr int kBusy = EX_TEMPFAIL;           // 75
constexpr int kNoPermission = EX_NOPERM;     // 77

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a command line may carry; each command names the options it takes.
struct Args {
  bool help = false;
  bool json = false;
  std::optional<uint64_t> from;
  std::optional<uint64_t> count;
};

enum Option : unsigned { kJson = 1, kFrom = 2, kCount = 4 };

// Parses argv[first..] allowing only `allowed` options besides --help.
Args parse_args(int argc, char **argv, int first, unsigned allowed);

// Debug trace and light trace for the life of a command, as every client
// of the library sets them up before starting it.
class Diagnostics {
 public:
  explicit Diagnostics(bool report_failure = false);
  ~Diagnostics();
  Diagnostics(const Diagnostics &) = delete;
  Diagnostics &operator=(const Diagnostics &) = delete;
};

// Opens an existing cache: checks that the meta block is there, readable,
// writable and of the right size, then starts the library as the agent
// does (which maps it and, when nobody else works on the cache, validates
// it). kOk, or the exit status after a message on stderr.
// `before`, when not null, receives the meta block as it stood before the
// start-up's validation (read without the lock: an operator's view).
int open_cache(std::unique_ptr<ima_cache_meta> *before = nullptr);

// "12.3 MB" style sizes for people.
std::string human_size(uint64_t bytes);
std::string hex(const uint8_t *data, size_t size);

}  // namespace imacli
