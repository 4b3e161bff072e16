// No C++ exception crosses the C interface. The library's inside is C++
// (strings, vectors, function objects) and memory can run out in any of
// them; at each exported call an exception becomes that call's failure
// result, with a trace line. Scoped locks and descriptors are released on
// the way out as always.
#pragma once

#include <exception>
#include <type_traits>

#include "diag/log.h"

namespace imacache {

// The trace line of a call that failed so; the line itself may need the
// memory that ran out, and is then dropped.
inline void log_thrown(const char *name, const char *what) noexcept {
  try {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "failed: %s", what);
  } catch (...) {
  }
}

// `body()`, or `failure` when it throws.
template <typename Result, typename Body>
Result c_call(const char *name, Result failure, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    log_thrown(name, e.what());
  } catch (...) {
    log_thrown(name, "an exception");
  }
  return failure;
}

// The same for a call without a result.
template <typename Body>
void c_call(const char *name, Body &&body) noexcept {
  try {
    body();
  } catch (const std::exception &e) {
    log_thrown(name, e.what());
  } catch (...) {
    log_thrown(name, "an exception");
  }
}

}  // namespace imacache
