// ima-kernelsim: the simulated kernel IMA export on the command line, for
// demonstrations. See --help.
#include <signal.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kernelsim.h"

namespace {

// Parses the command line into a Command, then either sets the free-failure switch and exits, or
// boots afresh (or resumes) a KernelSim and seals numbered blocks, at an interval if asked, until
// the count is reached or SIGINT or SIGTERM arrives. Each --bad is checked against the block
// numbers this run will write before anything is written. Usage errors exit with 2 and other
// exceptions with 1.
constexpr const char *kUsage = R"(usage: ima-kernelsim [OPTION]...
Simulates the kernel's IMA block export: block 0, numbered blocks of 1000
records chained by SHA-256 and signed with ECDSA P-256, block -1 and
"sign_enabled". A fresh boot installs the signing key in the security chip
(as TUW_PEYRNOV) and creates /dev/tolva_ima_ctrl; programs linked with
imakernelsim_ioctl have their free requests on it served. State and the free
log are kept in /run/kernelsim.

  --dir DIR            block directory (default /sys/kernel/security/tolva_ima/)
  --blocks N           seal N numbered blocks (default 0)
  --interval MS        seal one block every MS milliseconds; with --blocks 0,
                       go on until interrupted
  --sign, --no-sign    sign blocks and write sign_enabled 1, or not (default --sign)
  --seed S             seed of the records (default 1)
  --unsealed K         events in block -1, 1 to 999 (default 250)
  --records SHAPE      records of the numbered blocks: mixed (about 210 KB a
                       block; the default), ima-ng (140 KB), compact (105 KB), small (70 KB)
  --creation-time SEC  creation time of block 0 in seconds (default: now)
  --bad KIND@N         make block N defective (may be repeated; N 0 is block 0)
                       KIND: missing empty oversized largest garbage records_999
                       no_seqno broken_chain bad_signature short_hash
                       not_canonical wrong_number
  --continue           go on with the previous boot instead of booting afresh;
                       --dir, --sign, --no-sign, --seed, --unsealed, --records and
                       --creation-time belong to a boot and are refused with it
  --fail-free on|off   make later free requests fail with EIO, or succeed, and exit
  --help               show this text

Exit status: 0 done, 1 failed, 2 bad usage.
)";

// Set only by the signal handler; the sealing loop and sleep_ms poll it, so an interrupted run
// stops between blocks and still prints the next block number.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Kept apart from other runtime errors so main can answer it with exit status 2 and a pointer to
// --help.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <typename T>
T parse_number(std::string_view text, const char *what) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses empty text, values out of range for T and trailing characters: for "12x" parsing stops
  // at 'x', so end falls short of the text's end and it throws.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(std::string("bad ") + what + ": " + std::string(text));
  }
  return value;
}

struct Command {
  kernelsim::Options options;
  bool resume = false;
  // Set by every option that belongs to a boot, so parse can refuse them together with --continue.
  bool boot_option_given = false;
  uint32_t blocks = 0;
  std::optional<uint32_t> interval_ms;
  // Defects keyed by block number; a later --bad for the same number replaces the earlier one.
  std::map<int32_t, kernelsim::BadBlock> bad;
  std::optional<bool> fail_free;
};

Command parse(int argc, char **argv) {
  Command c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as this option's value, advancing i past it, or throws when the
    // option is the last argument.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--dir") {
      c.options.block_dir = value();
      c.boot_option_given = true;
    } else if (arg == "--blocks") {
      c.blocks = parse_number<uint32_t>(value(), "block count");
    } else if (arg == "--interval") {
      c.interval_ms = parse_number<uint32_t>(value(), "interval");
    } else if (arg == "--sign" || arg == "--no-sign") {
      c.options.sign = arg == "--sign";
      c.boot_option_given = true;
    } else if (arg == "--seed") {
      c.options.seed = parse_number<uint64_t>(value(), "seed");
      c.boot_option_given = true;
    } else if (arg == "--unsealed") {
      c.options.unsealed_events = parse_number<uint32_t>(value(), "event count");
      c.boot_option_given = true;
    } else if (arg == "--records") {
      const std::string_view name = value();
      const std::optional<kernelsim::RecordShape> shape = kernelsim::record_shape_named(name);
      if (!shape) throw UsageError("bad record shape: " + std::string(name));
      c.options.records = *shape;
      c.boot_option_given = true;
    } else if (arg == "--creation-time") {
      c.options.creation_seconds = parse_number<uint64_t>(value(), "creation time");
      c.boot_option_given = true;
    } else if (arg == "--bad") {
      const std::string_view kind_at = value();
      const size_t at = kind_at.find('@');
      // Without '@', find gives npos and substr takes the whole text, so the kind may still parse;
      // the npos test below refuses it anyway, as it does the kind "none".
      const auto kind = kernelsim::bad_block_named(kind_at.substr(0, at));
      if (at == std::string_view::npos || !kind || *kind == kernelsim::BadBlock::none) {
        throw UsageError("bad --bad: " + std::string(kind_at));
      }
      c.bad[parse_number<int32_t>(kind_at.substr(at + 1), "block number")] = *kind;
    } else if (arg == "--continue") {
      c.resume = true;
    } else if (arg == "--fail-free") {
      const std::string_view v = value();
      if (v != "on" && v != "off") throw UsageError("--fail-free takes on or off");
      c.fail_free = v == "on";
    } else {
      throw UsageError("unknown option " + std::string(arg));
    }
  }
  if (c.resume && c.boot_option_given) throw UsageError("boot options cannot be given with --continue");
  return c;
}

void sleep_ms(uint32_t ms) {
  // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // When a signal interrupts nanosleep it writes the time still left into left, so the loop sleeps
  // only the remainder unless a stop was asked for.
  while (!g_stop && nanosleep(&left, &left) != 0) {
  }
}

int run(const Command &c) {
  // --fail-free only sets the switch and returns; blocks and other options given with it are
  // ignored.
  if (c.fail_free) {
    kernelsim::KernelSim::set_free_failure(*c.fail_free);
    return 0;
  }
  kernelsim::KernelSim sim = c.resume ? kernelsim::KernelSim::resume() : kernelsim::KernelSim(c.options);
  const bool forever = c.interval_ms && c.blocks == 0;
  // Held in 64 bits so lowest + c.blocks below cannot overflow int32.
  const int64_t lowest = sim.next_block();  // the first numbered block this run seals
  for (const auto &[number, kind] : c.bad) {
    const bool block0 = number == 0 && !c.resume;
    // Block 0 is written only by a fresh boot; any other number must fall in this run's range.
    // With next block 1 and --blocks 3, blocks 1 to 3 pass and garbage@4 is refused; with
    // --interval and --blocks 0, any number from lowest up passes.
    const bool sealed = number >= lowest && (forever || number < lowest + c.blocks);
    if (!block0 && !sealed) {
      throw UsageError("--bad names block " + std::to_string(number) + ", which this run does not write");
    }
  }
  if (!c.resume) {
    auto it = c.bad.find(0);
    // A fresh run boots with block 0's defect, if one was given; a resumed run keeps the files of
    // the earlier boot.
    sim.boot(it == c.bad.end() ? kernelsim::BadBlock::none : it->second);
    std::printf("booted: block 0 and -1 in %s, signing %s\n", sim.options().block_dir.c_str(),
                sim.options().sign ? "on" : "off");
  }
  for (uint32_t n = 0; (forever || n < c.blocks) && !g_stop; ++n) {
    // The first block is sealed at once; the interval only separates later ones.
    if (n > 0 && c.interval_ms) sleep_ms(*c.interval_ms);
    // A signal during the sleep ends the loop before another block is sealed.
    if (g_stop) break;
    const int32_t number = sim.next_block();
    auto it = c.bad.find(number);
    if (it == c.bad.end()) {
      sim.publish(1);
    } else {
      sim.publish_bad(it->second);
    }
    // Progress lines are printed for timed runs and for each defective block, and flushed so a
    // watcher sees them as they happen.
    if (c.interval_ms || it != c.bad.end()) {
      std::printf("sealed block %d%s%s\n", number, it == c.bad.end() ? "" : " as ",
                  it == c.bad.end() ? "" : kernelsim::name_of(it->second));
      std::fflush(stdout);
    }
  }
  std::printf("next block %d\n", sim.next_block());
  return 0;
}

}  // namespace

// Handlers go in before parsing, so an interrupt sets g_stop instead of ending the process, and
// run finishes the current block and reports the next block number.
int main(int argc, char **argv) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    return run(parse(argc, argv));
  } catch (const UsageError &e) {
    std::fprintf(stderr, "ima-kernelsim: %s (see --help)\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ima-kernelsim: %s\n", e.what());
    return 1;
  }
}
