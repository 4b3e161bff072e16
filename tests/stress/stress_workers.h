// The bodies of the stress worker processes. Each starts the library as a
// process of its own would, works until its lifetime ends or the board says
// stop, and returns its exit status: 0, or a code after fail() said why.
#pragma once

#include <cstdint>

#include "stress_board.h"

namespace imastress {

struct WorkerPlan {
  uint64_t seed = 1;
  int64_t lifetime_ns = 0;  // the process exits (and is replaced) after this
};

// An agent: reads from a chunk of its choice on, each chunk once and in
// order, starting the read again whenever it fails.
int run_reader(Board &board, const WorkerPlan &plan);
// Cron: drain runs in a loop, racing the others for the cache write lock.
int run_drainer(Board &board, const WorkerPlan &plan);
// Samples the meta block: its counters never go back.
int run_monitor(Board &board, const WorkerPlan &plan);
// Takes the meta write lock and keeps it until told to stop: a deadlock
// made on purpose, which the watchdog must report.
int run_lock_holder(Board &board);
// After the run: every chunk from 1 to the last recorded one is in the
// cache once, in order, and the chain of chunk digests holds.
int run_final_check(Board &board);

}  // namespace imastress
