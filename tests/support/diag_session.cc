/*
 * Sets up the library's debug trace for the life of one test and reads back what it wrote. The
 * constructor writes the flags file before it starts debug and the light trace, and the destructor
 * closes them in reverse order. The free readers strip the leading time, pid and flag fields from
 * each line of the trace files.
 */
#include "support/diag_session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "imacache/diag.h"
#include "support/sandbox.h"

namespace imatest {

namespace {

// Drops the first `fields` space-separated fields of every line of `path`.
std::vector<std::string> lines_after_fields(const char *path, int fields) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t pos = 0;
    // Each pass moves just past one space. A line with fewer fields than asked ends at npos and is
    // kept as an empty string, so the output keeps one entry per file line; e.g. "t 12 f x()" with
    // 3 fields gives "x()".
    for (int i = 0; i < fields && pos != std::string::npos; ++i) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    out.push_back(pos == std::string::npos ? std::string() : line.substr(pos));
  }
  return out;
}

}  // namespace

DiagSession::DiagSession(const std::string &flags) {
  write_file("/etc/tolva/debug/flags", flags);
  EXPECT_EQ(attest_dbg_init(), 0);
  attestation_agent_ltrace_init();
}

DiagSession::~DiagSession() {
  attestation_agent_ltrace_close();
  attest_dbg_deinit();
}

std::vector<std::string> trace_texts() { return lines_after_fields(kTraceFile, 3); }

std::vector<std::string> trace_matching(const std::string &needle) {
  std::vector<std::string> out;
  for (std::string &t : trace_texts()) {
    if (t.find(needle) != std::string::npos) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> light_trace_points() { return lines_after_fields(kLightTraceFile, 2); }

}  // namespace imatest
