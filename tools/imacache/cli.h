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
#include "inspect/readonly_meta.h"

namespace imacli {

constexpr int kOk = 0;
constexpr int kFailed = 1;       // a drain failed, or verify found something
constexpr int kNoLibrary = 2;    // the library would not start
constexpr int kDamagedMeta = EX_DATAERR;     // 65
constexpr int kNoCache = EX_UNAVAILABLE;     // 69
constexpr int kCantCreate = EX_CANTCREAT;    // 73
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
  bool binary = false;
  bool evmctl = false;
  std::optional<std::string> metrics_file;
};

enum Option : unsigned { kJson = 1, kFrom = 2, kCount = 4, kBinary = 8, kEvmctl = 16, kMetricsFile = 32 };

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

// Opens an existing cache for the agent's path (read, drain): checks that
// the meta block is there, readable, writable and of the right size, then
// starts the library as the agent does (which maps it and, when nobody else
// works on the cache, validates it). kOk, or the exit status after a
// message on stderr.
int open_cache();

// Attaches to the cache for inspection only (see inspect/readonly_meta.h):
// never starts the library, never changes anything. kOk with `meta` set,
// or the exit status after a message on stderr.
int attach_cache(std::optional<imacache::InspectedMeta> &meta);

// The attached cache's meta block as one consistent copy, or null after a
// message on stderr.
std::unique_ptr<ima_cache_meta> snapshot_of(const imacache::InspectedMeta &meta);

// The cache attached for inspection and one consistent copy of its meta block.
struct Inspection {
  std::optional<imacache::InspectedMeta> cache;
  std::unique_ptr<ima_cache_meta> meta;
};
// attach_cache, then snapshot_of: kOk with `out` filled, or the exit status.
int inspect_cache(Inspection &out);

// The start every inspecting command shares: its options (`allowed`), its
// help, then the cache. Nothing when the command goes on with `args` and
// `out` filled; else the exit status, the help or a message printed.
std::optional<int> start_inspection(int argc, char **argv, unsigned allowed, const char *help, Args &args,
                                    Inspection &out);

// "12.3 MB" style sizes for people.
std::string human_size(uint64_t bytes);
std::string hex(const uint8_t *data, size_t size);

}  // namespace imacli
