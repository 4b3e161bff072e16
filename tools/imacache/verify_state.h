// The findings of the last `imacache verify`, kept for the metrics in a
// small owner-only file that each run replaces atomically:
//
//   /var/lib/imacache/last-verify     one "name value" line each:
//     time <seconds since the epoch>, chunks <n>, signatures <n>,
//     and one line per finding kind (verify_findings.h) with its count
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "verify_findings.h"

namespace imacli {

inline constexpr const char *kVerifyStateDir = "/var/lib/imacache";
inline constexpr const char *kVerifyStatePath = "/var/lib/imacache/last-verify";

struct VerifyState {
  int64_t time = 0;
  uint64_t chunks = 0;
  uint64_t signatures = 0;
  std::map<FindingKind, uint64_t> findings;
};

VerifyState state_of(const VerifyReport &report, int64_t time);

// Empty on success, else what failed. The directory is created owner-only
// when missing, and used only when owned by this user and not writable by
// others.
std::string save_verify_state(const VerifyState &state);

// The state of the last run; nothing before the first run, or when the
// file is not this user's own regular file.
std::optional<VerifyState> load_verify_state();

}  // namespace imacli
