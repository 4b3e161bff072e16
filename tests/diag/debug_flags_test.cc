// Set-up and tear-down of the library's debug flags, trace buffer and light
// trace, against the real platform layers; a seam makes chosen calls fail.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "imacache/diag.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "support/seam.h"
#include "support/syslog_capture.h"
#include "tolva/cerr.h"
#include "tolva/dt.h"
#include "tolva/ltrace.h"

namespace {

// A flag name equal to this string makes the xos_dt_flag_init override below return CERR_NO_MEMORY
// instead of creating the flag; a test sets it before calling attest_dbg_init.
std::string g_failing_flag;  // xos_dt_flag_init fails for this name
// Counts the calls that pass through the ltrace_close override, so a test can tell how many closes
// actually reached the light-trace layer.
int g_ltrace_close_calls = 0;

}  // namespace

// This definition takes the place of the platform's xos_dt_flag_init, and every name other than
// g_failing_flag is passed on to the real function. The null check comes first because comparing a
// std::string with a null pointer is undefined.
extern "C" uint32_t xos_dt_flag_init(uint64_t *flag, const char *name, uint64_t parent, uint32_t flags,
                                     uint32_t reserved) {
  if (name != nullptr && g_failing_flag == name) return CERR_NO_MEMORY;
  return imatest::real_function<decltype(xos_dt_flag_init)>("xos_dt_flag_init")(flag, name, parent, flags,
                                                                               reserved);
}

// This definition takes the place of ltrace_close: it counts the call and then forwards it, so the
// handle is still really closed.
extern "C" uint32_t ltrace_close(uint64_t handle) {
  ++g_ltrace_close_calls;
  return imatest::real_function<decltype(ltrace_close)>("ltrace_close")(handle);
}

namespace {

// The table holds pointers to the flag variables, so this reads the value that init or deinit
// actually wrote, not the pointer itself.
uint64_t handle_of(int index) { return *attest_dbg_flags[index].handle; }

TEST(DebugFlags, TableListsTheEightFlagsInOrder) {
  const struct {
    uint64_t *handle;
    const char *name;
  } expected[] = {{&attest_dbg_flag_root, "attest"}, {&attest_dbg_flag_api, "api"},
                  {&attest_dbg_flag_cli, "cli"},     {&attest_dbg_flag_agent, "agent"},
                  {&attest_dbg_flag_app, "app"},     {&attest_dbg_flag_ipc, "ipc"},
                  {&attest_dbg_flag_sign, "sign"},   {&attest_dbg_flag_cache_lib, "cache-lib"}};
  // 24 bytes fits an 8-byte handle pointer followed by the 16-byte name compared below, with no
  // padding between them on a 64-bit target.
  static_assert(sizeof(attest_dbg_flag_entry) == 24);
  for (int i = 0; i < ATTEST_DBG_FLAG_COUNT; ++i) {
    EXPECT_EQ(attest_dbg_flags[i].handle, expected[i].handle);
    // The name is compared over all 16 bytes against a zero-filled copy, so the bytes after the
    // terminator must be zero too; "cache-lib" takes 10 of the 16.
    char padded[16] = {};
    std::strcpy(padded, expected[i].name);
    EXPECT_EQ(std::memcmp(attest_dbg_flags[i].name, padded, 16), 0) << "NUL-padded name " << expected[i].name;
  }
}

TEST(DebugFlags, InitSetsUpEveryFlagBelowTheRootAndDeinitReleasesThem) {
  // After a successful init, the trace buffer and every flag handle are non-zero; deinit puts all
  // of them back to 0.
  ASSERT_EQ(attest_dbg_init(), 0);
  EXPECT_NE(attest_trc_buf, 0u);
  for (int i = 0; i < ATTEST_DBG_FLAG_COUNT; ++i) EXPECT_NE(handle_of(i), 0u) << attest_dbg_flags[i].name;
  attest_dbg_deinit();
  EXPECT_EQ(attest_trc_buf, 0u);
  for (int i = 0; i < ATTEST_DBG_FLAG_COUNT; ++i) EXPECT_EQ(handle_of(i), 0u) << attest_dbg_flags[i].name;
}

TEST(DebugFlags, TraceBufferFailureRaisesInitAndSetsUpNoFlag) {
  // A regular file where the trace directory should be makes the trace buffer fail, so init stops
  // before it creates any flag.
  imatest::write_file("/var/log/tolva", "not a directory");
  imatest::SyslogCapture syslog;
  EXPECT_NE(attest_dbg_init(), 0);
  EXPECT_TRUE(syslog.wait_for("MGBL-3-INIT: Initialization failed: trace buffer"));
  EXPECT_EQ(attest_trc_buf, 0u);
  for (int i = 0; i < ATTEST_DBG_FLAG_COUNT; ++i) EXPECT_EQ(handle_of(i), 0u) << attest_dbg_flags[i].name;
}

TEST(DebugFlags, FailingFlagStopsTheRestAndReturnsItsCode) {
  // Switching api on lets init's failure line reach the trace once cli fails.
  imatest::write_file("/etc/tolva/debug/flags", "api\n");
  g_failing_flag = "cli";
  EXPECT_EQ(attest_dbg_init(), static_cast<int>(CERR_NO_MEMORY));
  EXPECT_NE(attest_dbg_flag_root, 0u);
  EXPECT_NE(attest_dbg_flag_api, 0u);
  // The table order is attest, api, cli and so on, so index 2 onward covers cli and every flag
  // after it, and none of them may be set.
  for (int i = 2; i < ATTEST_DBG_FLAG_COUNT; ++i) EXPECT_EQ(handle_of(i), 0u) << attest_dbg_flags[i].name;

  // The expected text is built from the numeric value of CERR_NO_MEMORY, so the test does not
  // depend on what that value is.
  const std::string expected = "attest_dbg_init(): failed to init cli debug flag, rc=" +
                               std::to_string(static_cast<int>(CERR_NO_MEMORY)) + ": Out of memory";
  EXPECT_EQ(imatest::trace_texts(), std::vector<std::string>{expected});
}

TEST(DebugFlags, DeinitLogsFlagsThatCannotBeDestroyedAndGoesOn) {
  imatest::write_file("/etc/tolva/debug/flags", "api\n");
  ASSERT_EQ(attest_dbg_init(), 0);
  const uint64_t sign = attest_dbg_flag_sign;
  // The flag is destroyed through a copy, so attest_dbg_flag_sign keeps its handle and deinit
  // still tries, and fails, to destroy it.
  uint64_t copy = sign;
  ASSERT_EQ(xos_dt_flag_destroy(&copy), 0u);  // someone else destroyed "sign" already
  attest_dbg_deinit();
  // The api flag is destroyed after sign (last first), so it can still log.
  EXPECT_EQ(imatest::trace_matching("failed to destroy").size(), 1u);
  // Only sign fails to be destroyed, and deinit still goes on to release the trace buffer.
  EXPECT_EQ(imatest::trace_matching("attest_dbg_deinit(): failed to destroy sign debug flag, rc=").size(), 1u);
  EXPECT_EQ(attest_trc_buf, 0u);
}

TEST(LightTrace, InitRegistersAndCloseTwiceClosesOnce) {
  attestation_agent_ltrace_init();
  ASSERT_NE(attestation_agent_ltrace, 0u);
  attestation_agent_ltrace_close();
  // The first close sets the handle to 0, so the second one does not reach ltrace_close and the
  // count stays at 1.
  attestation_agent_ltrace_close();
  EXPECT_EQ(g_ltrace_close_calls, 1);
  EXPECT_EQ(attestation_agent_ltrace, 0u);
}

TEST(LightTrace, RegistrationFailureRaisesInitError) {
  // A regular file at the light-trace directory makes registration fail, and the errno text shows
  // in the syslog message.
  imatest::write_file("/var/log/tolva/ltrace", "not a directory");
  imatest::SyslogCapture syslog;
  attestation_agent_ltrace_init();
  EXPECT_EQ(attestation_agent_ltrace, 0u);
  EXPECT_TRUE(
      syslog.wait_for("MGBL-3-INIT_ERROR: Failed to register attestation agent trace: Not a directory"));
}

}  // namespace
