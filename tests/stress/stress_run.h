// The stress run: agent readers, cron drainers and a meta block monitor in
// processes of their own, restarted as they end, while the kernel simulator
// publishes and the drains free; now and then every process stops and the
// meta block's shared-memory object is removed before they start again.
// A watchdog fails the run when any process stays in one call too long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imastress {

struct Options {
  int seconds = 180;
  int readers = 4;
  int drainers = 3;
  uint64_t seed = 1;
  uint32_t kernel_blocks = 1200;  // the kernel publishes no more than this
  double publish_rate = 8;        // kernel blocks a second
  int meta_removals = 2;          // restarts after the shared-memory object went
  int stall_seconds = 60;         // one call longer than this is a deadlock
  // Goes on after `seconds` until every published kernel block is cached
  // (a fault when that takes another 10 times `seconds`), so that a slow
  // build still closes the blocks it was meant to.
  bool until_drained = false;
  // Once everything is cached and every process stopped, the meta block is
  // removed once more, so that the final check starts up from the files and
  // the kernel alone.
  bool meta_removal_at_end = false;
  // One more worker keeps the meta write lock from the start: the run must
  // fail with the processes it blocks (checks the watchdog).
  bool hold_meta_lock = false;
};

struct Report {
  double seconds = 0;
  uint64_t processes_started = 0;
  uint64_t process_restarts = 0;  // workers that ended and were replaced
  uint64_t meta_removals = 0;
  uint64_t kernel_blocks_published = 0;
  uint64_t kernel_blocks_drained = 0;
  uint64_t kernel_blocks_freed = 0;
  uint64_t chunks_read = 0;
  uint64_t read_restarts = 0;
  uint64_t drain_runs = 0;
  uint64_t lock_contentions = 0;
  uint64_t meta_samples = 0;
  uint64_t block_closes_seen = 0;
  uint64_t last_recorded_chunk = 0;
  std::vector<std::string> faults;  // empty: nothing lost, repeated, stuck or reported corrupt
};

// Runs inside the sandbox (it sets up node files, the kernel and the disk).
Report run_stress(const Options &options);
std::string format_report(const Options &options, const Report &report);

}  // namespace imastress
