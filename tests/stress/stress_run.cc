#include "stress_run.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "imacache/meta.h"
#include "kernelsim.h"
#include "stress_board.h"
#include "stress_workers.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"
#include "tolva/qom_sim.h"

namespace imastress {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr auto kTick = std::chrono::milliseconds(2);

void set_up_node() {
  imatest::write_file("/etc/tolva/platform/node_name", "stress1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
  imatest::write_file("/etc/tolva/attestation/qom_credential", "Hobraln728\n", 0600);
  (void)qom_sim_set_credential("Init", "Hobraln728");
  mkdir("/harddisk:", 0755);
}

std::string first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The meta block as it lies in shared memory, mapped read-only.
class MetaMapping {
 public:
  MetaMapping() {
    const int fd = shm_open(IMA_CACHE_META_NAME, O_RDONLY, 0);
    if (fd < 0) return;
    void *memory = mmap(nullptr, IMA_CACHE_META_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (memory != MAP_FAILED) meta_ = static_cast<const ima_cache_meta *>(memory);
  }
  ~MetaMapping() {
    if (meta_ != nullptr) munmap(const_cast<ima_cache_meta *>(meta_), IMA_CACHE_META_SIZE);
  }
  MetaMapping(const MetaMapping &) = delete;
  MetaMapping &operator=(const MetaMapping &) = delete;
  const ima_cache_meta *get() const { return meta_; }

 private:
  const ima_cache_meta *meta_ = nullptr;
};

// Empty when nobody holds or waits for either lock.
std::string locks_not_at_rest() {
  const MetaMapping mapping;
  if (mapping.get() == nullptr) return "no meta block to check the locks of";
  const int set = static_cast<int>(mapping.get()->sem_id);
  std::ostringstream out;
  for (int n = 0; n < 4; ++n) {
    const int value = semctl(set, n, GETVAL);
    const int rising = semctl(set, n, GETNCNT);
    const int zero = semctl(set, n, GETZCNT);
    if (value != 0 || rising != 0 || zero != 0) {
      out << "semaphore " << n << " value " << value << " waiting " << rising << "/" << zero << "; ";
    }
  }
  return out.str();
}

uint64_t last_recorded_chunk() {
  const MetaMapping mapping;
  return mapping.get() != nullptr ? mapping.get()->last_recorded_event / 1000 : 0;
}

uint64_t kernel_blocks_freed() {
  uint64_t freed = 0;
  for (const std::string &line : kernelsim::KernelSim::free_log()) {
    const size_t at = line.find("freed=");
    if (at != std::string::npos) freed += std::stoull(line.substr(at + 6));
  }
  return freed;
}

// The worker processes, one per slot, replaced as they end.
class Workers {
 public:
  Workers(Board &board, const Options &options) : board_(board), options_(options), rng_(options.seed) {
    size_t slot = 0;
    slots_.push_back({slot++, Role::monitor});
    for (int i = 0; i < options.drainers; ++i) slots_.push_back({slot++, Role::drainer});
    for (int i = 0; i < options.readers; ++i) slots_.push_back({slot++, Role::reader});
    if (options.hold_meta_lock) slots_.push_back({slot++, Role::lock_holder});
  }
  ~Workers() {
    for (const SlotPlan &plan : slots_) {
      const pid_t pid = board_.slots[plan.slot].pid.load();
      if (pid > 0) {
        kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
      }
    }
  }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  // Starts a process in every empty slot.
  void fill() {
    for (const SlotPlan &plan : slots_) {
      if (board_.slots[plan.slot].pid.load() == 0) start(plan);
    }
  }

  // Collects ended workers; a failed one is a fault.
  void reap(std::vector<std::string> &faults) {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
      for (const SlotPlan &plan : slots_) {
        Slot &slot = board_.slots[plan.slot];
        if (slot.pid.load() != pid) continue;
        slot.pid.store(0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          if (!board_.stop.load()) ++restarts_;
        } else {
          faults.push_back(describe(slot, pid) + " failed (" + status_text(status) + "): " + slot.failure);
        }
      }
    }
  }

  // A worker in one call for longer than the bound is stuck: a deadlock.
  void watch(std::vector<std::string> &faults) {
    const int64_t now = monotonic_ns();
    for (const SlotPlan &plan : slots_) {
      Slot &slot = board_.slots[plan.slot];
      const pid_t pid = slot.pid.load();
      if (pid <= 0 || now - slot.beat_ns.load() <= int64_t{options_.stall_seconds} * kSecond) continue;
      const std::string proc = "/proc/" + std::to_string(pid);
      faults.push_back(describe(slot, pid) + " stuck for more than " + std::to_string(options_.stall_seconds) +
                       " s in " + slot.where.load() + " (wchan " + first_line(proc + "/wchan") + ", syscall " +
                       first_line(proc + "/syscall") + ")");
      kill(pid, SIGKILL);
    }
  }

  bool any_running() const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const SlotPlan &plan) { return board_.slots[plan.slot].pid.load() != 0; });
  }

  uint64_t started() const { return started_; }
  uint64_t restarts() const { return restarts_; }  // ended on their own and replaced

 private:
  struct SlotPlan {
    size_t slot;
    Role role;
  };

  static std::string describe(const Slot &slot, pid_t pid) {
    return std::string(role_name(slot.role)) + " " + std::to_string(slot.index) + " (pid " + std::to_string(pid) + ")";
  }
  static std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

  int64_t lifetime(Role role) {
    const auto [low, high] = role == Role::reader ? std::pair{1.0, 8.0}
                             : role == Role::drainer ? std::pair{0.5, 5.0}
                                                     : std::pair{2.0, 10.0};
    return static_cast<int64_t>(std::uniform_real_distribution<double>(low, high)(rng_) * kSecond);
  }

  void start(const SlotPlan &plan) {
    Slot &slot = board_.slots[plan.slot];
    slot.role = plan.role;
    slot.index = static_cast<uint32_t>(plan.slot);
    slot.failure[0] = '\0';
    slot.where.store("starting");
    slot.beat_ns.store(monotonic_ns());
    const WorkerPlan work{rng_(), lifetime(plan.role)};
    const pid_t pid = fork();
    if (pid == 0) {
      enter_worker(board_, slot);
      int rc = 0;
      switch (plan.role) {
        case Role::reader: rc = run_reader(board_, work); break;
        case Role::drainer: rc = run_drainer(board_, work); break;
        case Role::monitor: rc = run_monitor(board_, work); break;
        case Role::lock_holder: rc = run_lock_holder(board_); break;
      }
      _exit(rc);
    }
    if (pid > 0) {
      slot.pid.store(pid);
      ++started_;
    }
  }

  Board &board_;
  const Options &options_;
  std::mt19937_64 rng_;
  std::vector<SlotPlan> slots_;
  uint64_t started_ = 0;
  uint64_t restarts_ = 0;
};

// One process of its own for the check after the run, bounded as the others.
std::string final_check(Board &board, int stall_seconds) {
  Slot &slot = board.slots[kMaxSlots - 1];
  slot.role = Role::reader;
  slot.failure[0] = '\0';
  slot.beat_ns.store(monotonic_ns());
  const pid_t pid = fork();
  if (pid == 0) {
    enter_worker(board, slot);
    _exit(run_final_check(board));
  }
  if (pid < 0) return "cannot fork the final check";
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (monotonic_ns() - slot.beat_ns.load() > int64_t{stall_seconds} * kSecond) {
      const std::string where = slot.where.load();
      kill(pid, SIGKILL);
      (void)waitpid(pid, nullptr, 0);
      return "final check stuck in " + where;
    }
    std::this_thread::sleep_for(kTick);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return std::string("final check failed: ") + slot.failure;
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
    for (int k = 1; k <= options_.meta_removals; ++k) {
      removals.push_back(start + int64_t{options_.seconds} * kSecond * k / (options_.meta_removals + 1));
    }
    const int64_t publish_every = static_cast<int64_t>(kSecond / std::max(options_.publish_rate, 0.01));
    int64_t next_publish = start;
    workers_.fill();
    const int64_t hard_end = end + 10 * int64_t{options_.seconds} * kSecond;
    while (faults().empty() && !finished(end, hard_end)) {
      const int64_t now = monotonic_ns();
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
      if (faults().empty()) workers_.fill();
      std::this_thread::sleep_for(kTick);
    }
    stop_all();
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
    board_->stop.store(false);
  }

  void collect() {
    const Totals &t = board_->totals;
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
