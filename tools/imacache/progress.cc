/*
 * Draws a fixed 40-column bar on stderr, redrawn on each step and cleared by the destructor.
 * Whether to draw is decided once, at construction.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace imacli {

constexpr int kWidth = 40;

Progress::Progress(const char *what, uint64_t total)
    : what_(what), total_(std::max<uint64_t>(total, 1)), shown_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  if (shown_) std::fprintf(stderr, "\r%*s\r", kWidth + 40, "");
}

void Progress::step() {
  ++done_;
  if (!shown_) return;
  const uint64_t done = std::min(done_, total_);
  // total_ is at least 1 and done is clamped to it, so 50 of 200 fills 10 of 40 columns and the
  // bar never overruns.
  const int filled = static_cast<int>(done * kWidth / total_);
  std::fprintf(stderr, "\r%s [%.*s%*s] %" PRIu64 "/%" PRIu64, what_, filled,
               "########################################", kWidth - filled, "", done, total_);
  std::fflush(stderr);
}

}  // namespace imacli

namespace imacli {

void Progress::reset(uint64_t total) {
  total_ = std::max<uint64_t>(total, 1);
  done_ = 0;
}

}  // namespace imacli
