// imastress: the concurrency stress run (see stress_run.h), inside the
// namespace sandbox. Prints the figures and every fault; exits 1 on a fault.
//
//   imastress [--seconds N] [--readers N] [--drainers N] [--seed N]
//             [--kernel-blocks N] [--rate BLOCKS_PER_SECOND]
//             [--meta-removals N] [--stall-seconds N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "stress_board.h"
#include "stress_run.h"
#include "support/sandbox.h"

namespace {

// Exit status 2, the same as when run outside the sandbox.
int usage() {
  std::fprintf(stderr,
               "usage: imastress [--seconds N] [--readers N] [--drainers N] [--seed N] [--kernel-blocks N]\n"
               "                 [--rate BLOCKS_PER_SECOND] [--meta-removals N] [--stall-seconds N]\n");
  return 2;
}

bool parse(int argc, char **argv, imastress::Options &o) {
  // Arguments come as name/value pairs, so an odd trailing name is refused.
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i];
    char *end = nullptr;
    // Every value goes through strtod and is then converted to its field's type; "--seconds 2.7"
    // gives 2, while "-1", "" or "3x" are refused.
    const double value = std::strtod(argv[i + 1], &end);
    if (end == argv[i + 1] || *end != '\0' || value < 0) return false;
    if (name == "--seconds") o.seconds = static_cast<int>(value);
    else if (name == "--readers") o.readers = static_cast<int>(value);
    else if (name == "--drainers") o.drainers = static_cast<int>(value);
    else if (name == "--seed") o.seed = static_cast<uint64_t>(value);
    else if (name == "--kernel-blocks") o.kernel_blocks = static_cast<uint32_t>(value);
    else if (name == "--rate") o.publish_rate = value;
    else if (name == "--meta-removals") o.meta_removals = static_cast<int>(value);
    else if (name == "--stall-seconds") o.stall_seconds = static_cast<int>(value);
    else return false;
  }
  // The 1 is the monitor, which always runs. The sum must stay below kMaxSlots, and both seconds
  // and stall_seconds must end up positive after truncation.
  const int workers = o.readers + o.drainers + 1;
  return o.seconds > 0 && o.stall_seconds > 0 && workers < static_cast<int>(imastress::kMaxSlots);
}

}  // namespace

// Exits 0 for a clean run, 1 when faults were found or an exception escaped, and 2 for bad usage
// or a run outside the sandbox.
int main(int argc, char **argv) {
  imastress::Options options;
  if (!parse(argc, argv, options)) return usage();
  if (!imatest::inside_sandbox()) {
    std::fprintf(stderr, "imastress: run it inside the imasandbox namespace sandbox (scripts/stress does)\n");
    return 2;
  }
  try {
    const imastress::Report report = imastress::run_stress(options);
    // The report is printed only when run_stress returns; an exception prints only its message.
    std::fputs(imastress::format_report(options, report).c_str(), stdout);
    return report.faults.empty() ? 0 : 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "imastress: %s\n", e.what());
    return 1;
  }
}
