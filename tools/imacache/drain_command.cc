// imacache drain: the cron program. One cron-mode drain run, then an exit
// status the scheduler can act on.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "kernel/drain_job.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache drain [--help]\n"
    "\n"
    "Moves the kernel's new IMA measurement blocks into the disk cache, once,\n"
    "as the cron job (/etc/cron.d/attestation_ima.crontab) or systemd timer does.\n"
    "Creates the cache on first use.\n"
    "\n"
    "exit status:\n"
    "  0   drained every new kernel block, or there was none\n"
    "  1   the drain failed (a kernel block could not be read or was refused\n"
    "      by the cache); the next run starts again at that block\n"
    "  2   the cache library could not be initialised\n"
    "  64  bad usage\n"
    "  75  another process (the agent, or another drain) is writing the cache;\n"
    "      nothing was done, try again at the next run\n";

int exit_status_of(uint32_t result) {
  if (result != 0) return kFailed;
  return imacache::last_drain_outcome() == imacache::DrainOutcome::busy ? kBusy : kOk;
}

}  // namespace

int run_drain(int argc, char **argv) {
  if (parse_args(argc, argv, 2, 0).help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  // Diagnostics first: start-up already logs.
  const Diagnostics diagnostics(true);
  if (at_ima_cache_lib_init() != 1) {
    std::fputs("imacache: the IMA cache library could not be initialised\n", stderr);
    return kNoLibrary;
  }
  return exit_status_of(ima_cache_read_job(1));
}

}  // namespace imacli
