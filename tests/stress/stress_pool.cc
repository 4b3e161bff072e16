/*
 * Runs the worker processes of a stress run and judges them. Workers gives each board slot a role
 * in a fixed order, and fill forks a child for every slot without a pid. reap collects exited
 * children without blocking, and watch kills children whose heartbeat has gone stale. Each child
 * lives for a random span and exits 0, so fill restarts it and the run keeps churning processes.
 * final_check runs one more child in the board's last slot and waits for it under the same stall
 * limit.
 */
#include "stress_pool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "stress_workers.h"

namespace imastress {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// Poll interval of final_check's wait loop.
constexpr auto kTick = std::chrono::milliseconds(2);

std::string first_line(const std::string &path) {
  // Gives an empty line when the file cannot be read, for example once the process is gone.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string describe(const Slot &slot, pid_t pid) {
  return std::string(role_name(slot.role)) + " " + std::to_string(slot.index) + " (pid " + std::to_string(pid) + ")";
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

// Slot numbers follow the push order: with 2 drainers and 3 readers the monitor gets 0, the
// drainers 1-2, the readers 3-5 and a lock holder 6.
Workers::Workers(Board &board, const Options &options) : board_(board), options_(options), rng_(options.seed) {
  size_t slot = 0;
  slots_.push_back({slot++, Role::monitor});
  for (int i = 0; i < options.drainers; ++i) slots_.push_back({slot++, Role::drainer});
  for (int i = 0; i < options.readers; ++i) slots_.push_back({slot++, Role::reader});
  if (options.hold_meta_lock) slots_.push_back({slot++, Role::lock_holder});
}

Workers::~Workers() {
  for (const SlotPlan &plan : slots_) {
    const pid_t pid = board_.slots[plan.slot].pid.load();
    // Every child still recorded is killed and then waited for, so none is left running or
    // unreaped.
    if (pid > 0) {
      kill(pid, SIGKILL);
      (void)waitpid(pid, nullptr, 0);
    }
  }
}

void Workers::fill() {
  for (const SlotPlan &plan : slots_) {
    if (board_.slots[plan.slot].pid.load() == 0) start(plan);
  }
}

// Loops until no exited child is left, matching each pid to its slot. Clearing the pid lets fill
// restart the slot. A clean exit before stop counts as a restart; any other ending, including
// watch's SIGKILL, becomes a fault carrying the slot's failure text.
void Workers::reap(std::vector<std::string> &faults) {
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

void Workers::watch(std::vector<std::string> &faults) {
  const int64_t now = monotonic_ns();
  for (const SlotPlan &plan : slots_) {
    Slot &slot = board_.slots[plan.slot];
    const pid_t pid = slot.pid.load();
    // A slot is stale when its last beat is older than stall_seconds; with 10 s and a beat 12 s
    // ago it is reported.
    if (pid <= 0 || now - slot.beat_ns.load() <= int64_t{options_.stall_seconds} * kSecond) continue;
    const std::string proc = "/proc/" + std::to_string(pid);
    // wchan and syscall are read before the kill so the fault shows where the process was blocked.
    faults.push_back(describe(slot, pid) + " stuck for more than " + std::to_string(options_.stall_seconds) +
                     " s in " + slot.where.load() + " (wchan " + first_line(proc + "/wchan") + ", syscall " +
                     first_line(proc + "/syscall") + ")");
    // The pid stays on the slot; reap clears it once the killed child is collected.
    kill(pid, SIGKILL);
  }
}

bool Workers::any_running() const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const SlotPlan &plan) { return board_.slots[plan.slot].pid.load() != 0; });
}

int64_t Workers::lifetime(Role role) {
  // Reader lifetimes are drawn from 1-8 s, drainers from 0.5-5 s and every other role from 2-10 s.
  // A reader draw of 2.5 gives 2'500'000'000 ns.
  const auto [low, high] = role == Role::reader ? std::pair{1.0, 8.0}
                           : role == Role::drainer ? std::pair{0.5, 5.0}
                                                   : std::pair{2.0, 10.0};
  return static_cast<int64_t>(std::uniform_real_distribution<double>(low, high)(rng_) * kSecond);
}

void Workers::start(const SlotPlan &plan) {
  Slot &slot = board_.slots[plan.slot];
  // Slot fields are set before the fork, so watch sees a fresh beat instead of the stale one of
  // the slot's previous child.
  slot.role = plan.role;
  slot.index = static_cast<uint32_t>(plan.slot);
  slot.failure[0] = '\0';
  slot.where.store("starting");
  slot.beat_ns.store(monotonic_ns());
  // Seed and lifetime are drawn in the supervisor, so the rng advances only there.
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
    // _exit keeps the child from running static destructors, atexit handlers or flushing stdio
    // buffers copied from the supervisor.
    _exit(rc);
  }
  // If the fork fails, the pid stays 0, so the next fill tries this slot again; started_ counts
  // only successful forks.
  if (pid > 0) {
    slot.pid.store(pid);
    ++started_;
  }
}

// One process of its own for the check after the run, bounded as the others.
std::string final_check(Board &board, int stall_seconds) {
  // The board's last slot is used.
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
  // Polls every tick; a child that has not beaten within stall_seconds is killed and reaped, and
  // the call it was in is reported.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (monotonic_ns() - slot.beat_ns.load() > int64_t{stall_seconds} * kSecond) {
      // Read before the kill, while the child's last beat still describes it.
      const std::string where = slot.where.load();
      kill(pid, SIGKILL);
      (void)waitpid(pid, nullptr, 0);
      return "final check stuck in " + where;
    }
    std::this_thread::sleep_for(kTick);
  }
  // An empty string means the check passed; a nonzero exit or a signal returns the failure text
  // the child recorded.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return std::string("final check failed: ") + slot.failure;
}

}  // namespace imastress
