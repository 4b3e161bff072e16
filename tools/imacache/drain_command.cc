// imacache drain: the cron program. One cron-mode drain run, then an exit
// status the scheduler can act on.
#include <cstdio>
#include <string>

#include "atomic_file.h"
#include "cli.h"
#include "commands.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "kernel/drain_job.h"
#include "metrics.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache drain [--metrics-file PATH] [--help]\n"
    "\n"
    "Moves the kernel's new IMA measurement blocks into the disk cache, once,\n"
    "as the cron job (/etc/cron.d/attestation_ima.crontab) or systemd timer does.\n"
    "Creates the cache on first use.\n"
    "--metrics-file PATH: after the run, writes `imacache metrics` to PATH\n"
    "(replaced atomically, mode 0644), for node_exporter's textfile collector;\n"
    "the installed crontab and unit use\n"
    "/var/lib/prometheus/node-exporter/imacache.prom.\n"
    "\n"
    "exit status:\n"
    "  0   drained every new kernel block, or there was none\n"
    "  1   the drain failed (a kernel block could not be read or was refused\n"
    "      by the cache); the next run starts again at that block\n"
    "  2   the cache library could not be initialised\n"
    "  64  bad usage\n"
    "  73  the drain ran, but the metrics file could not be written\n"
    "  75  another process (the agent, or another drain) is writing the cache;\n"
    "      nothing was done, try again at the next run\n";

// A non-zero result from the read job is a failed drain (1), whatever else happened. A zero result
// becomes 75 only when the library says the last drain found the cache busy, so a run that did
// nothing because another writer held the cache is told apart from a clean one.
int exit_status_of(uint32_t result) {
  if (result != 0) return kFailed;
  return imacache::last_drain_outcome() == imacache::DrainOutcome::busy ? kBusy : kOk;
}

}  // namespace

// Writes the metrics after a run; the run's own status stands unless it
// succeeded and the file could not be written.
int with_metrics(int status, const std::string &path) {
  // Gathered after the run so the figures include it. Only the text is used here; the gather's own
  // status does not affect the drain's.
  const Metrics metrics = gather_metrics();
  if (const std::string failed = write_file_atomically(path, metrics.text, 0644); !failed.empty()) {
    std::fprintf(stderr, "imacache: the metrics file was not written: %s\n", failed.c_str());
    // A write failure turns only success into 73; a drain that already ended with 1, 2 or 75 keeps
    // that status.
    return status == kOk ? kCantCreate : status;
  }
  return status;
}

int run_drain(int argc, char **argv) {
  const Args args = parse_args(argc, argv, 2, kMetricsFile);
  if (args.help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  // Diagnostics first: start-up already logs.
  const Diagnostics diagnostics(true);
  // Only a return of 1 counts as started. On failure the metrics file is still written when asked
  // for, with status 2 kept.
  if (at_ima_cache_lib_init() != 1) {
    std::fputs("imacache: the IMA cache library could not be initialised\n", stderr);
    return args.metrics_file ? with_metrics(kNoLibrary, *args.metrics_file) : kNoLibrary;
  }
  const int status = exit_status_of(ima_cache_read_job(1));
  return args.metrics_file ? with_metrics(status, *args.metrics_file) : status;
}

}  // namespace imacli
