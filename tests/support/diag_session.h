// Switches debug flags on and sets up the library's trace for one test, so
// the test can read back the log lines the library wrote.
#pragma once

#include <string>
#include <vector>

namespace imatest {

constexpr const char *kTraceFile = "/var/log/tolva/attestation.trace";
constexpr const char *kLightTraceFile = "/var/log/tolva/ltrace/attestation_agent/attestation_agent_lt";

class DiagSession {
 public:
  // `flags`: the setting's content, one flag name a line ("all" for every flag).
  explicit DiagSession(const std::string &flags = "all\n");
  ~DiagSession();
  DiagSession(const DiagSession &) = delete;
  DiagSession &operator=(const DiagSession &) = delete;
};

// The text of every trace line ("<name>(): ..."), without time, pid and flag.
std::vector<std::string> trace_texts();
// Trace lines whose text contains `needle`.
std::vector<std::string> trace_matching(const std::string &needle);
// Light-trace lines, without time and pid ("<point> <args>").
std::vector<std::string> light_trace_points();

}  // namespace imatest
