// A second thread for one of two independent digests. Only the drain's
// append and start-up validation use one, each for a digest that would
// otherwise run after the other on the same (2-core) machine; the thread
// computes and nothing else: it logs nothing and changes no shared state,
// is joined before its result is used and always before the library call
// that started it returns, and runs with every signal blocked.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace imacache {

// Off: every digest runs on the caller's thread, one after the other, with
// the same results and effects. On by default.
void set_digest_threads(bool on);
bool digest_threads();

// `work` on a new thread, joined when the returned owner goes; nothing (and
// `work` not run) while threads are off or when none can be created.
std::optional<std::jthread> start_digest_thread(std::function<void()> work);

}  // namespace imacache
