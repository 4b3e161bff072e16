#include "slow_lock_seam.h"

#include <thread>

#include "support/seam.h"

namespace interrupted {
namespace {

std::chrono::milliseconds g_delay{0};

}  // namespace

void delay_first_flock(std::chrono::milliseconds delay) { g_delay = delay; }

}  // namespace interrupted

// flock(2) shares its name with fcntl's struct flock, which this file does
// not include.
extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) noexcept {
  static auto *real = imatest::real_function<int(int, int)>("flock");
  if (interrupted::g_delay.count() > 0) {
    std::this_thread::sleep_for(interrupted::g_delay);
    interrupted::g_delay = std::chrono::milliseconds{0};
  }
  return real(fd, operation);
}
