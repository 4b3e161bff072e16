// imacache: the operator's tool for the node's IMA disk cache. Every
// command goes through the library's own calls; none reads a format itself.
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
    "  drain                       move the kernel's new IMA blocks into the cache, once (cron)\n"
    "  status [--json]             where the cache stands\n"
    "  blocks                      one row per cache block\n"
    "  read --from EVENT [--count N]\n"
    "                              read events back as the agent does\n"
    "  verify                      check block digests, the hash chain and signatures\n"
    "  export [--from EVENT]       the events as an IMA ASCII measurement list\n"
    "\n"
    "`imacache COMMAND --help` describes a command and its exit statuses.\n";

struct Command {
  const char *name;
  int (*run)(int, char **);
};

constexpr Command kCommands[] = {
    {"drain", imacli::run_drain},   {"status", imacli::run_status}, {"blocks", imacli::run_blocks},
    {"read", imacli::run_read},     {"verify", imacli::run_verify}, {"export", imacli::run_export},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return EX_USAGE;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, stdout);
    return imacli::kOk;
  }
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
  std::fprintf(stderr, "imacache: unknown command: %s\n\n%s", argv[1], kUsage);
  return EX_USAGE;
}
