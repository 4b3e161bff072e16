// The cache's state in the Prometheus text exposition format (version
// 0.0.4): HELP and TYPE lines before each family, names prefixed
// "imacache_", read-only like every inspection.
#pragma once

#include <string>

namespace imacli {

struct Metrics {
  int status;        // kOk, or the attach's exit status (said on stderr)
  std::string text;  // always a valid exposition, also without a cache
};

Metrics gather_metrics();

}  // namespace imacli
