/*
 * Shared command-line plumbing for the imacache commands: option parsing into Args, diagnostics
 * setup and teardown, two ways of reaching the meta block, and text helpers. A command calls
 * start_inspection, which parses the arguments from argv[2] on, then either prints help or
 * attaches the meta block read-only and takes a snapshot into Inspection. open_cache instead
 * checks the meta file by hand and then starts the cache library. Each failure is printed on
 * stderr by report and turned into the exit status the command returns.
 */
#include "cli.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "imacache/cache.h"
#include "imacache/diag.h"

namespace imacli {
namespace {

// The whole text must be an unsigned decimal number: "12x", "", "-1" and values too large for 64
// bits are all usage errors.
uint64_t parse_number(std::string_view option, const char *text) {
  uint64_t value = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    throw UsageError(std::string(option) + ": not a number: " + text);
  }
  return value;
}

// Unmaps only what was mapped; together with Fd, it releases the file on every return from
// open_cache.
struct Mapping {
  void *address = MAP_FAILED;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, IMA_CACHE_META_SIZE);
  }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Prints the text and returns the status, so callers can write `return report(...)`.
int report(int status, const std::string &text) {
  std::fprintf(stderr, "imacache: %s\n", text.c_str());
  return status;
}

}  // namespace

Args parse_args(int argc, char **argv, int first, unsigned allowed) {
  Args args;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the option's value and advances i past it; an option with nothing
    // after it is a usage error.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--json" && (allowed & kJson)) {
      args.json = true;
    } else if (arg == "--from" && (allowed & kFrom)) {
      args.from = parse_number(arg, value());
      // Zero is refused because events are numbered from 1.
      if (*args.from == 0) throw UsageError("--from: events are numbered from 1");
    } else if (arg == "--count" && (allowed & kCount)) {
      args.count = parse_number(arg, value());
    } else if (arg == "--binary" && (allowed & kBinary)) {
      args.binary = true;
    } else if (arg == "--evmctl" && (allowed & kEvmctl)) {
      args.evmctl = true;
    } else if (arg == "--metrics-file" && (allowed & kMetricsFile)) {
      args.metrics_file = value();
      if (args.metrics_file->empty()) throw UsageError("--metrics-file: an empty path");
    } else {
      throw UsageError("unknown argument: " + std::string(arg));
    }
  }
  return args;
}

// report_failure only decides whether a failed debug init is printed; the trace is started either
// way.
Diagnostics::Diagnostics(bool report_failure) {
  if (attest_dbg_init() != 0 && report_failure) std::fputs("imacache: debug trace not available\n", stderr);
  attestation_agent_ltrace_init();
}

// Closes the trace and then the debug output, the reverse of the order the constructor used.
Diagnostics::~Diagnostics() {
  attestation_agent_ltrace_close();
  attest_dbg_deinit();
}

int open_cache() {
  const Fd fd{open(IMA_CACHE_META_PATH, O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ENOENT) {
      return report(kNoCache, "no IMA cache on this node: " IMA_CACHE_META_PATH
                              " does not exist (the cron drain or the agent creates it; try `imacache drain`)");
    }
    if (errno == EACCES || errno == EPERM) {
      return report(kNoPermission, "permission denied: " IMA_CACHE_META_PATH " (run as root)");
    }
    return report(kNoLibrary, std::string("cannot open " IMA_CACHE_META_PATH ": ") + std::strerror(errno));
  }
  // The library maps the block for writing (the meta lock's users change it).
  if (access(IMA_CACHE_META_PATH, R_OK | W_OK) != 0) {
    return report(kNoPermission, "permission denied: " IMA_CACHE_META_PATH " is not writable (run as root)");
  }
  // Zeroed so that a failed fstat reports 0 bytes in the message.
  struct stat st {};
  if (fstat(fd.fd, &st) != 0 || st.st_size != static_cast<off_t>(IMA_CACHE_META_SIZE)) {
    return report(kDamagedMeta, "damaged meta block: " IMA_CACHE_META_PATH " holds " + std::to_string(st.st_size) +
                                    " bytes, not " + std::to_string(IMA_CACHE_META_SIZE) +
                                    " (remove it and restart the agent to rebuild it from the block files)");
  }
  Mapping map;
  // Mapped read-only, only to check the fields below before the library is started.
  map.address = mmap(nullptr, IMA_CACHE_META_SIZE, PROT_READ, MAP_SHARED, fd.fd, 0);
  if (map.address == MAP_FAILED) {
    return report(kNoLibrary, std::string("cannot map " IMA_CACHE_META_PATH ": ") + std::strerror(errno));
  }
  const auto *meta = static_cast<const ima_cache_meta *>(map.address);
  // A block that passes has the expected size, a write block and a deleted count in range, and a
  // NUL inside cache_dir so that it reads as a C string.
  if (meta->meta_size != IMA_CACHE_META_SIZE || meta->cur_write_block >= IMA_CACHE_BLOCK_COUNT ||
      meta->deleted_block_count > IMA_CACHE_BLOCK_COUNT ||
      std::memchr(meta->cache_dir, '\0', sizeof meta->cache_dir) == nullptr) {
    return report(kDamagedMeta, "damaged meta block: " IMA_CACHE_META_PATH
                                " does not hold a sound meta block (remove it and restart the agent to rebuild it"
                                " from the block files)");
  }
  // The mapping and the descriptor are released on return, after the library has started.
  if (at_ima_cache_lib_init() != 1) {
    return report(kNoLibrary, "the IMA cache library could not be started (see /var/log/tolva/attestation.trace)");
  }
  return kOk;
}

int attach_cache(std::optional<imacache::InspectedMeta> &meta) {
  using imacache::AttachStatus;
  imacache::AttachResult attached = imacache::attach_meta_readonly();
  const std::string what = std::string(IMA_CACHE_META_PATH ": ") + attached.reason;
  // Only `attached` fills `meta`; `failed`, and any status not listed, end in kNoLibrary below.
  switch (attached.status) {
    case AttachStatus::attached:
      meta.emplace(std::move(*attached.meta));
      return kOk;
    case AttachStatus::no_cache:
      return report(kNoCache, "no IMA cache on this node: " IMA_CACHE_META_PATH
                              " does not exist (the cron drain or the agent creates it; try `imacache drain`)");
    case AttachStatus::no_permission:
      return report(kNoPermission, "permission denied: " + what + " (run as the cache's user, root)");
    case AttachStatus::untrusted:
      return report(kDamagedMeta, "refusing the meta block: " + what +
                                      " (it is not the cache's own; remove it and restart the agent)");
    case AttachStatus::damaged:
      return report(kDamagedMeta, "damaged meta block: " + what +
                                      " (remove it and restart the agent to rebuild it from the block files)");
    case AttachStatus::being_built:
      return report(kBusy, "the meta block is being built: " + what + "; try again");
    case AttachStatus::failed:
      break;
  }
  return report(kNoLibrary, "cannot read the meta block: " + what);
}

std::unique_ptr<ima_cache_meta> snapshot_of(const imacache::InspectedMeta &meta) {
  std::unique_ptr<ima_cache_meta> copy = meta.snapshot();
  // Returns the null pointer after reporting; the caller picks the exit status.
  if (!copy) report(kDamagedMeta, "damaged meta block: " IMA_CACHE_META_PATH " changed out of its bounds");
  return copy;
}

std::string human_size(uint64_t bytes) {
  const char *units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Divides by 1000 until the value is below 1000 or the unit is TB: 999 gives "999 B", 1500000
  // gives "1.5 MB".
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string hex(const uint8_t *data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, in lowercase: byte 0x3f gives "3f".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

int inspect_cache(Inspection &out) {
  if (const int status = attach_cache(out.cache); status != kOk) return status;
  // Runs only after a successful attach, because it dereferences out.cache.
  out.meta = snapshot_of(*out.cache);
  // snapshot_of has already printed the error.
  return out.meta ? kOk : kDamagedMeta;
}

std::optional<int> start_inspection(int argc, char **argv, unsigned allowed, const char *help, Args &args,
                                    Inspection &out) {
  // Options start at argv[2]; a UsageError from parsing propagates to the caller.
  args = parse_args(argc, argv, 2, allowed);
  if (args.help) {
    std::fputs(help, stdout);
    return kOk;
  }
  if (const int status = inspect_cache(out); status != kOk) return status;
  return std::nullopt;
}

}  // namespace imacli
