// imacache metrics: the cache's state for fleet monitoring, in the
// Prometheus text exposition format.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "metrics.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache metrics [--help]\n"
    "\n"
    "Prints the cache's state in the Prometheus text exposition format, the\n"
    "form node_exporter's textfile collector reads (`imacache drain\n"
    "--metrics-file PATH` writes the same after each run). Metrics, all named\n"
    "imacache_*: cache_present, last_recorded_block, last_recorded_event,\n"
    "write_block, events, duplicate_events, blocks{state}, cache_size_bytes,\n"
    "deleted_blocks, cron_runs_total, cron_success_total, cron_failures_total,\n"
    "cron_runs_without_update_total, cron_events_total,\n"
    "cron_duration_seconds_total, cron_average_duration_seconds,\n"
    "signing_enabled and, once `imacache verify` has run,\n"
    "verify_last_run_timestamp_seconds, verify_chunks,\n"
    "verify_signatures_verified and verify_findings{kind}. Read-only.\n"
    "On a node without a cache it prints imacache_cache_present 0.\n"
    "\n"
    "exit status: 0 printed; 2 the meta block could not be read; 64 bad usage;\n"
    "65 damaged or foreign meta block; 75 the meta block is being built;\n"
    "77 permission denied (the figures that could be had are printed still)\n";

}  // namespace

int run_metrics(int argc, char **argv) {
  // No options are allowed, so --help is the only one taken.
  if (parse_args(argc, argv, 2, 0).help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  // gather_metrics has already said on stderr why the cache could not be read.
  const Metrics metrics = gather_metrics();
  // The text is printed even when the attach failed, so the figures that could be had still reach
  // the reader alongside the nonzero status.
  std::fputs(metrics.text.c_str(), stdout);
  // A failed flush of stdout makes the status 1, overriding the gather's own status, since the
  // output may be incomplete.
  return std::fflush(stdout) == 0 ? metrics.status : kFailed;
}

}  // namespace imacli
