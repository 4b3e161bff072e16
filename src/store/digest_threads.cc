#include "store/digest_threads.h"

#include <atomic>
#include <exception>
#include <utility>

namespace imacache {
namespace {

std::atomic<bool> g_digest_threads{true};

}  // namespace

void set_digest_threads(bool on) { g_digest_threads.store(on, std::memory_order_relaxed); }

bool digest_threads() { return g_digest_threads.load(std::memory_order_relaxed); }

std::optional<std::jthread> start_digest_thread(std::function<void()> work) {
  if (!digest_threads()) return std::nullopt;
  try {
    return std::jthread(std::move(work));
  } catch (const std::exception &) {
    // No thread (resource limits, memory): the caller computes alone.
    return std::nullopt;
  }
}

}  // namespace imacache
