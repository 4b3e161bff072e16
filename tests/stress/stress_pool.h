// The worker processes of a stress run, one per slot, replaced as they
// end, and the watchdog over them: a worker in one call for longer than the
// bound is a deadlock, reported with its role, pid, call, wchan and system
// call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "stress_board.h"
#include "stress_run.h"

namespace imastress {

// The worker processes, one per slot, replaced as they end.
class Workers {
 public:
  Workers(Board &board, const Options &options);
  ~Workers();  // kills and reaps the workers still running
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  // Starts a process in every empty slot.
  void fill();
  // Collects ended workers; a failed one is a fault.
  void reap(std::vector<std::string> &faults);
  // A worker in one call for longer than the bound is stuck: a deadlock.
  void watch(std::vector<std::string> &faults);
  bool any_running() const;

  uint64_t started() const { return started_; }
  uint64_t restarts() const { return restarts_; }  // ended on their own and replaced

 private:
  struct SlotPlan {
    size_t slot;
    Role role;
  };

  int64_t lifetime(Role role);
  void start(const SlotPlan &plan);

  Board &board_;
  const Options &options_;
  std::mt19937_64 rng_;
  std::vector<SlotPlan> slots_;
  uint64_t started_ = 0;
  uint64_t restarts_ = 0;
};

// Runs the final check in a process of its own, bounded as the workers:
// empty when it passed, else why not.
std::string final_check(Board &board, int stall_seconds);

}  // namespace imastress
