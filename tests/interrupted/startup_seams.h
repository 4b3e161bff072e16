// Seams of the start-up tests: the builder of a meta block killed at a step
// of its build. Armed in the child that is to die.
#pragma once

#include <chrono>
#include <cstdint>

namespace interrupted {

enum class BuildStep {
  sizing,     // the meta block object sized (before anything is written into it)
  lock_set,   // the semaphore set made (its first semaphore set to 0)
  directory,  // this boot's cache directory made
  rebuild,    // the rebuild opening its `n`th block file
  publish,    // the rebuild publishing the statistics
};

// SIGKILL at the `n`th time this process reaches `step` (after the step's
// own call went through).
void kill_at(BuildStep step, uint32_t n = 1);

// The first flock of this process waits `delay` first: a builder slow to
// take its lock.
void delay_first_flock(std::chrono::milliseconds delay);

}  // namespace interrupted
