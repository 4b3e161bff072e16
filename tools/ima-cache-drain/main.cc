// ima-cache-drain: the periodic drain of the kernel's IMA blocks into the
// disk cache, started from cron (or a systemd timer). One run, then an exit
// status that the scheduler can act on.
#include <sysexits.h>

#include <cstdio>
#include <cstring>

#include "imacache/cache.h"
#include "imacache/diag.h"
#include "imacache/kernel.h"
#include "kernel/drain_job.h"

namespace {

constexpr int kDrained = 0;
constexpr int kDrainFailed = 1;
constexpr int kNoLibrary = 2;
constexpr int kBusy = EX_TEMPFAIL;  // 75

constexpr const char *kUsage =
    "usage: ima-cache-drain [--help]\n"
    "\n"
    "Moves the kernel's new IMA measurement blocks into the disk cache, once.\n"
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
  if (result != 0) return kDrainFailed;
  return imacache::last_drain_outcome() == imacache::DrainOutcome::busy ? kBusy : kDrained;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 1) {
    std::fputs(kUsage, stderr);
    return EX_USAGE;
  }

  // Diagnostics first: start-up already logs.
  if (attest_dbg_init() != 0) std::fputs("ima-cache-drain: debug trace not available\n", stderr);
  attestation_agent_ltrace_init();

  int status = kNoLibrary;
  if (at_ima_cache_lib_init() == 1) {
    status = exit_status_of(ima_cache_read_job(1));
  } else {
    std::fputs("ima-cache-drain: the IMA cache library could not be initialised\n", stderr);
  }

  attestation_agent_ltrace_close();
  attest_dbg_deinit();
  return status;
}
