// flock as a seam: a builder slow to take its lock.
#pragma once

#include <chrono>

namespace interrupted {

// The first flock of this process waits `delay` first.
void delay_first_flock(std::chrono::milliseconds delay);

}  // namespace interrupted
