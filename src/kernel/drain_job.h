// How the last drain run of this process ended, for a program that must
// tell a busy cache (another process is draining) from a drain that ran:
// ima_cache_read_job returns 0 for both.
#pragma once

namespace imacache {

enum class DrainOutcome {
  not_run,  // no drain run in this process yet
  busy,     // the cache write lock was held by another process
  drained,  // ran and ended without a failure (nothing new included)
  failed,   // ran and ended with a failure result
};

// The outcome of the latest ima_cache_read_job call of this process.
DrainOutcome last_drain_outcome();

}  // namespace imacache
