// The form of a log line and of a light-trace point, through the real
// debug-trace and light-trace layers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/log.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace {

// IMA_LOG traces under the default flag, which "cache-lib" switches on, and the line is prefixed
// with the calling function's name.
void drain_step(int blocks) { IMA_LOG("%d kernel blocks read", blocks); }
void agent_step() { IMA_LOG_TO(attest_dbg_flag_agent, "agent line"); }
// IMA_LOG_AS puts the given name in place of the caller's, and the format's own trailing newline
// does not show in the traced text.
void renamed_step() { IMA_LOG_AS(attest_dbg_flag_cache_lib, "load_shm_meta_block", "ftruncate failed\n"); }

using Lines = std::vector<std::string>;

TEST(LogLine, SwitchedOnFlagWritesFunctionNameFirst) {
  imatest::DiagSession diag("cache-lib\n");
  drain_step(7);
  renamed_step();
  agent_step();  // "agent" is off
  EXPECT_EQ(imatest::trace_texts(), (Lines{"drain_step(): 7 kernel blocks read", "load_shm_meta_block(): ftruncate failed"}));
}

TEST(LogLine, LineCarriesTheFlagName) {
  imatest::DiagSession diag("all\n");
  agent_step();
  const std::string trace = imatest::read_file(imatest::kTraceFile);
  // In the trace file, the flag name comes before the function name, and each line ends in a
  // newline.
  EXPECT_NE(trace.find(" agent agent_step(): agent line\n"), std::string::npos) << trace;
}

TEST(LogLine, SwitchingTheRootOnSwitchesOnItsSubtree) {
  // Switching on the root flag "attest" turns on both the default flag and "agent", so both lines
  // are traced.
  imatest::DiagSession diag("attest\n");
  drain_step(1);
  agent_step();
  EXPECT_EQ(imatest::trace_texts().size(), 2u);
}

TEST(LogLine, FlagsAreOffWithoutTheSetting) {
  imatest::DiagSession diag("");
  drain_step(1);
  EXPECT_TRUE(imatest::trace_texts().empty());
}

TEST(LogLine, SiteDecidesAgainAfterTheFlagsChange) {
  {
    imatest::DiagSession diag("");
    // The first session leaves the site remembering "off"; the new session's flags make the site
    // decide again, so its line does appear.
    drain_step(1);  // site remembers "off"
  }
  imatest::DiagSession diag("cache-lib\n");
  drain_step(2);
  EXPECT_EQ(imatest::trace_texts(), Lines{"drain_step(): 2 kernel blocks read"});
}

TEST(LogLine, LinesBeforeSetUpAreDropped) {
  // Before any session the handles are 0, so the line is dropped quietly and nothing fails.
  drain_step(1);  // handles are 0
  imatest::DiagSession diag("all\n");
  drain_step(2);
  EXPECT_EQ(imatest::trace_texts(), Lines{"drain_step(): 2 kernel blocks read"});
}

TEST(LightTrace, PointsAreRecordedWithTheirArguments) {
  imatest::DiagSession diag;
  _lstrace(attestation_agent_ltrace, imacache::lt_point(20));
  _lstrace(attestation_agent_ltrace, imacache::lt_point_str(48), "ima_cache_meta");
  _lstrace(attestation_agent_ltrace, imacache::lt_point_int_str(47), 3, "Invalid argument");
  // Each point is recorded as its number followed by its arguments, separated by spaces.
  EXPECT_EQ(imatest::light_trace_points(), (Lines{"20", "48 ima_cache_meta", "47 3 Invalid argument"}));
}

}  // namespace
