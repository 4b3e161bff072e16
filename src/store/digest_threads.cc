#include "store/digest_threads.h"

#include <pthread.h>
#include <signal.h>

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
  // The thread is born with every signal blocked, so that none meant for
  // the agent's own threads is ever delivered to it.
  sigset_t all{}, callers{};
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &callers) != 0) return std::nullopt;
  std::optional<std::jthread> worker;
  try {
    worker.emplace(std::move(work));
  } catch (const std::exception &) {
    // No thread (resource limits, memory): the caller computes alone.
  }
  (void)pthread_sigmask(SIG_SETMASK, &callers, nullptr);
  return worker;
}

}  // namespace imacache
