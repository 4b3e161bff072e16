/*
 * Drives one stress run: it boots the kernel simulator, keeps the worker slots full, publishes
 * kernel blocks at a set rate and, at evenly spaced times, stops every worker and unlinks the meta
 * block's shared-memory object. Run owns the kernel, the shared board and the workers. go() loops
 * on a 2 ms tick until the time is up or a fault appears, then stops everything, checks the locks
 * and runs the final check. Faults land in the Report and end the loop; run_stress adds those
 * found in the syslog once the Run is gone.
 */
#include "stress_run.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "imacache/meta.h"
#include "kernelsim.h"
#include "stress_board.h"
#include "stress_pool.h"
#include "stress_probe.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"
#include "tolva/qom_sim.h"

namespace imastress {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr auto kTick = std::chrono::milliseconds(2);

// Writes the node files and credential the library reads at start-up, and makes the /harddisk:
// directory.
void set_up_node() {
  imatest::write_file("/etc/tolva/platform/node_name", "stress1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::write_file("/etc/tolva/attestation/qom_credential", "Hobraln728\n", 0600);
  (void)qom_sim_set_credential("Init", "Hobraln728");
  mkdir("/harddisk:", 0755);
}


class Run {
 public:
  Run(const Options &options, Report &report)
      : options_(options), report_(report), kernel_(kernel_options(options)), workers_(*board_, options) {
    kernel_.boot();
  }

  void go() {
    const int64_t start = monotonic_ns();
    const int64_t end = start + int64_t{options_.seconds} * kSecond;
    std::vector<int64_t> removals;
    // Removals are spread evenly: 8 seconds and one removal give start + 4 s; 180 seconds and two
    // removals give 60 s and 120 s.
    for (int k = 1; k <= options_.meta_removals; ++k) {
      removals.push_back(start + int64_t{options_.seconds} * kSecond * k / (options_.meta_removals + 1));
    }
    // A rate of 25 gives one block every 40 ms; the 0.01 floor keeps a zero rate from dividing by
    // zero and gives one block per 100 s instead.
    const int64_t publish_every = static_cast<int64_t>(kSecond / std::max(options_.publish_rate, 0.01));
    int64_t next_publish = start;
    workers_.fill();
    // Matters only with until_drained: the wait for the cache to catch up is capped at 11 times
    // seconds from the start.
    const int64_t hard_end = end + 10 * int64_t{options_.seconds} * kSecond;
    while (faults().empty() && !finished(end, hard_end)) {
      const int64_t now = monotonic_ns();
      // At most one block is published per tick; when ticks run late, next_publish lags behind and
      // later ticks catch up one block at a time.
      if (now >= next_publish && report_.kernel_blocks_published < options_.kernel_blocks) {
        kernel_.publish(1);
        ++report_.kernel_blocks_published;
        next_publish += publish_every;
      }
      tend();
      if (!removals.empty() && now >= removals.front()) {
        removals.erase(removals.begin());
        remove_meta_block();
      }
      // Refills the slots emptied by reaping, or by a removal, which clears the stop flag again.
      if (faults().empty()) workers_.fill();
      std::this_thread::sleep_for(kTick);
    }
    stop_all();
    // Each later step runs only while no fault is recorded, so the first fault stays at the front
    // of the list.
    if (faults().empty()) {
      if (const std::string held = locks_not_at_rest(); !held.empty()) faults().push_back("at the end: " + held);
    }
    if (faults().empty() && options_.meta_removal_at_end) remove_meta_block();
    if (faults().empty()) {
      if (const std::string failed = final_check(*board_, options_.stall_seconds); !failed.empty()) {
        faults().push_back(failed);
      }
    }
    report_.seconds = static_cast<double>(monotonic_ns() - start) / kSecond;
    collect();
    // Compares the published count with the chunk collect() just read, after the final check ran.
    if (faults().empty() && options_.until_drained && report_.last_recorded_chunk != report_.kernel_blocks_published) {
      faults().push_back("the cache ends at chunk " + std::to_string(report_.last_recorded_chunk) + " of " +
                         std::to_string(report_.kernel_blocks_published) + " published");
    }
  }

 private:
  static kernelsim::Options kernel_options(const Options &options) {
    kernelsim::Options o;
    o.seed = options.seed;
    o.sign = false;
    return o;
  }

  std::vector<std::string> &faults() { return report_.faults; }

  bool finished(int64_t end, int64_t hard_end) {
    const int64_t now = monotonic_ns();
    if (now < end) return false;
    // Without until_drained the run ends at end; with it, the run ends once the last recorded
    // chunk reaches the published count.
    if (!options_.until_drained || last_recorded_chunk() >= report_.kernel_blocks_published) return true;
    if (now < hard_end) return false;
    faults().push_back("published kernel blocks not all cached " + std::to_string(options_.seconds * 11) +
                       " s after the start");
    return true;
  }

  void tend() {
    workers_.reap(faults());
    workers_.watch(faults());
  }

  // Every worker leaves at its next step; the watchdog bounds the wait.
  void stop_all() {
    board_->stop.store(true);
    // any_running turns false only as reap collects the processes, so tend runs on every tick; the
    // tend after the loop collects those that ended since the last pass.
    while (workers_.any_running()) {
      tend();
      std::this_thread::sleep_for(kTick);
    }
    tend();
  }

  // No process runs the library while the object goes; the next start-up
  // builds the meta block again from the block files and the kernel.
  void remove_meta_block() {
    stop_all();
    // A worker that failed or stuck while stopping leaves the object in place.
    if (!faults().empty()) return;
    if (const std::string held = locks_not_at_rest(); !held.empty()) {
      faults().push_back("with every process stopped: " + held);
      return;
    }
    if (shm_unlink(IMA_CACHE_META_NAME) != 0) {
      faults().push_back(std::string("shm_unlink: ") + std::strerror(errno));
      return;
    }
    ++report_.meta_removals;
    // Clears the stop flag so the next fill() starts workers again.
    board_->stop.store(false);
  }

  void collect() {
    const Totals &t = board_->totals;
    // The workers' own starts plus one.
    report_.processes_started = workers_.started() + 1;
    report_.process_restarts = workers_.restarts();
    report_.kernel_blocks_drained = t.kernel_blocks_drained.load();
    report_.kernel_blocks_freed = kernel_blocks_freed();
    report_.chunks_read = t.chunks_read.load();
    report_.read_restarts = t.read_restarts.load();
    report_.drain_runs = t.drain_runs.load();
    report_.lock_contentions = t.lock_contentions.load();
    report_.meta_samples = t.meta_samples.load();
    report_.block_closes_seen = t.block_closes_seen.load();
    report_.last_recorded_chunk = last_recorded_chunk();
  }

  const Options &options_;
  Report &report_;
  kernelsim::KernelSim kernel_;
  SharedBoard board_;
  Workers workers_;
};

// Every message but a successful free is a fault here: a corrupt or lost
// block or chunk, a failed free, unexpected kernel blocks, a full disk.
void check_syslog(imatest::SyslogCapture &syslog, std::vector<std::string> &faults) {
  syslog.settle();
  for (const std::string &m : syslog.messages()) {
    // A message is a fault when it contains IMA_ and is not the drain success message.
    if (m.find("IMA_") != std::string::npos && m.find("IMA_KERNEL_DRAIN_SUCCESS") == std::string::npos) {
      faults.push_back("reported: " + m);
    }
  }
}

}  // namespace

Report run_stress(const Options &options) {
  Report report;
  set_up_node();
  const imatest::DiagSession diag("");  // no debug lines; the syslog tells what went wrong
  imatest::SyslogCapture syslog;
  {
    Run run(options, report);
    run.go();
  }
  check_syslog(syslog, report.faults);
  return report;
}

// Gives the text printed with failed test expectations.
std::string format_report(const Options &options, const Report &report) {
  std::ostringstream out;
  out << "stress: seed " << options.seed << ", " << options.readers << " readers, " << options.drainers
      << " drainers, 1 monitor\n"
      << "  duration               " << report.seconds << " s\n"
      << "  processes started      " << report.processes_started << " (" << report.process_restarts
      << " replaced after exiting)\n"
      << "  meta block removals    " << report.meta_removals << " (every process stopped, start-up rebuilt it)\n"
      << "  kernel blocks          " << report.kernel_blocks_published << " published, "
      << report.kernel_blocks_drained << " drained, " << report.kernel_blocks_freed << " freed\n"
      << "  last recorded chunk    " << report.last_recorded_chunk << " (" << report.block_closes_seen
      << " block closes seen)\n"
      << "  chunks read by agents  " << report.chunks_read << " (" << report.read_restarts << " reads restarted)\n"
      << "  drain runs             " << report.drain_runs << " ran, " << report.lock_contentions
      << " found the cache write lock taken\n"
      << "  meta samples           " << report.meta_samples << "\n"
      << "  faults                 " << report.faults.size() << "\n";
  for (const std::string &fault : report.faults) out << "    " << fault << "\n";
  return out.str();
}

}  // namespace imastress
