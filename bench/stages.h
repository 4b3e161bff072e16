// The library's own work, each step timed in a process of its own, as the
// cron drain, a starting process and the agent run it.
#pragma once

#include <string>
#include <vector>

namespace imabench {

struct DrainResult {
  double seconds = 0;
  double cpu_seconds = 0;             // every thread's
  double peak_kib = 0;                // resident set peak above the process's baseline
  std::vector<double> append_seconds;  // each at_ima_cache_add, in order
};

struct ReadResult {
  double seconds = 0;
  double peak_kib = 0;
  double chunks = 0;
  double out_of_order = 0;  // chunks whose first event is not where it belongs
};

// One cron drain run of whatever the kernel holds.
DrainResult drain_stage();
struct ValidationResult {
  double seconds = 0;
  double cpu_seconds = 0;  // every thread's
};

// The start-up of a later process: its validation of the whole cache.
ValidationResult validation_stage();
// The agent reading every event from 1, signatures verified.
ReadResult read_stage();

// The cache directory under the disk.
std::string find_cache_dir();

}  // namespace imabench
