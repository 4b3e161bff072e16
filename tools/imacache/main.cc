// imacache: the operator's tool for the node's IMA disk cache. `drain` and
// `read` go through the library as the cron job and the agent do; the other
// commands inspect the cache read-only (the library's src/inspect).
#include <cstdio>
#include <cstring>
#include <exception>

#include "cli.h"
#include "commands.h"

namespace {

constexpr const char *kUsage =
    "usage: imacache COMMAND [OPTION]...\n"
    "\n"
    "The node's IMA measurement cache.\n"
    "\n"
    "commands:\n"
    "  drain [--metrics-file PATH] move the kernel's new IMA blocks into the cache, once (cron)\n"
    "  status [--json]             where the cache stands\n"
    "  blocks [--json]             one row per cache block\n"
    "  read --from EVENT [--count N]\n"
    "                              read events back as the agent does (drains, verifies)\n"
    "  verify [--json]             check block digests, records, the hash chain and signatures\n"
    "  export [--from EVENT] [--binary]\n"
    "                              the events as an IMA measurement list (ASCII or binary)\n"
    "  replay [--evmctl]           the PCR values the boot aggregate and the events extend\n"
    "  metrics                     the cache's state for Prometheus\n"
    "\n"
    "All but drain and read only look: they change nothing.\n"
    "\n"
    "`imacache COMMAND --help` describes a command and its exit statuses.\n";

// Pairs a command's name with its entry point. The entry point gets the whole argv, so each
// command parses its own options from argv[2].
struct Command {
  const char *name;
  int (*run)(int, char **);
};

constexpr Command kCommands[] = {
    {"drain", imacli::run_drain},   {"status", imacli::run_status}, {"blocks", imacli::run_blocks},
    {"read", imacli::run_read},     {"verify", imacli::run_verify}, {"export", imacli::run_export},
    {"replay", imacli::run_replay}, {"metrics", imacli::run_metrics},
};

}  // namespace

int main(int argc, char **argv) {
  // With no command, the usage goes to stderr with status 64, whereas help that was asked for goes
  // to stdout with status 0.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return EX_USAGE;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, stdout);
    return imacli::kOk;
  }
  // Names are matched exactly and the first match runs; the names in kCommands are distinct, so at
  // most one runs.
  for (const Command &command : kCommands) {
    if (std::strcmp(argv[1], command.name) != 0) continue;
    try {
      return command.run(argc, argv);
    } catch (const imacli::UsageError &e) {
      std::fprintf(stderr, "imacache %s: %s\n(see imacache %s --help)\n", command.name, e.what(), command.name);
      return EX_USAGE;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "imacache %s: %s\n", command.name, e.what());
      return imacli::kFailed;
    }
  }
  // An unknown command prints the full usage after the error, to stderr, with status 64.
  std::fprintf(stderr, "imacache: unknown command: %s\n\n%s", argv[1], kUsage);
  return EX_USAGE;
}
