// imafullboot: a whole boot at the design limit (boot_run.h). Runs inside
// imasandbox; prints one table of figures beside their floors and the
// checks of the limit; exits 1 when a check failed.
//
//   imafullboot [--cache-blocks N] [--round-blocks R] [--dir DIR] [--records SHAPE]
//     --cache-blocks N  full cache blocks to reach (default 200: the whole boot)
//     --round-blocks R  kernel blocks published before each cron drain (default 500)
//     --dir DIR         a directory of a real disk, empty, mounted as /harddisk:
//                       (bind it into the sandbox writable); default: the sandbox's own
//     --records SHAPE   the kernel's records: compact (default), ima-ng, mixed, small
//     --inspect-script S, --inspect-tool T
//                       once the cache is full, time `T status` and `T blocks`
//                       with S (bench/inspect_timing)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "boot_run.h"

namespace {

[[noreturn]] void usage(const std::string &why) {
  std::fprintf(stderr,
               "imafullboot: %s\nusage: imafullboot [--cache-blocks N] [--round-blocks R] [--dir DIR] "
               "[--records compact|ima-ng|mixed|small]\n",
               why.c_str());
  std::exit(2);
}

fullboot::Settings parse(int argc, char **argv) {
  fullboot::Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--cache-blocks") {
      s.cache_blocks = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--round-blocks") {
      s.round_blocks = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--dir") {
      s.dir = value;
    } else if (arg == "--inspect-script") {
      s.inspect_script = value;
    } else if (arg == "--inspect-tool") {
      s.inspect_tool = value;
    } else if (arg == "--records") {
      const auto shape = kernelsim::record_shape_named(value);
      if (!shape) usage("unknown record shape " + value);
      s.records = *shape;
    } else {
      usage("unknown option " + arg);
    }
  }
  if (s.cache_blocks < 1 || s.cache_blocks > fullboot::kCacheBlocks) usage("--cache-blocks: 1 to 200");
  if (s.round_blocks < 1) usage("--round-blocks: at least 1");
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  const fullboot::Settings settings = parse(argc, argv);
  try {
    const fullboot::Outcome outcome = fullboot::run_boot(settings);
    fullboot::print_outcome(settings, outcome);
    return outcome.passed() ? 0 : 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "imafullboot: %s\n", e.what());
    return 1;
  }
}
