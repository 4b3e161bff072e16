// Start-up's two questions about the kernel and the node: the creation time
// of kernel block 0, and whether the node is a line card in an lxc container.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "imacache/cache.h"
#include "kernel/kernel_block.h"
#include "kernel_test_support.h"
#include "kernelsim.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace {

using kerneltest::Bytes;
// Tests two start-up queries. get_boot_agg_creation_time reads kernel block 0's file and returns
// its creation time. It returns 0 when the file fills the read buffer of kLimit bytes or does not
// unpack, and UINT64_MAX when the file is missing. check_lc_running_as_container answers from the
// node type, the virt method and a marker file. Its first answer stays fixed for the process, so
// each case runs in a freshly forked child.
constexpr size_t kLimit = imacache::kBlockBufferSize;

// nullptr leaves that file absent, and values are written with a trailing newline.
void set_node(const char *type, const char *virt_method) {
  unlink("/etc/tolva/platform/node_type");
  unlink("/etc/tolva/platform/virt_method");
  if (type != nullptr) imatest::write_file("/etc/tolva/platform/node_type", std::string(type) + "\n");
  if (virt_method != nullptr) imatest::write_file("/etc/tolva/platform/virt_method", std::string(virt_method) + "\n");
}

class StartupQuestions : public testing::Test {
 protected:
  imatest::DiagSession diag_;
};

TEST_F(StartupQuestions, BootCreationTime) {
  kernelsim::Options options;
  // Blocks are written unsigned, and this test makes no chip login.
  options.sign = false;
  options.creation_seconds = 1700000123;
  kernelsim::KernelSim sim(options);
  sim.boot();
  EXPECT_EQ(get_boot_agg_creation_time(), 1700000123u);
  EXPECT_EQ(imatest::trace_matching("get_boot_agg_creation_time(): Found kernel block 0").size(), 1u);

  const Bytes file = kerneltest::block_file(0);
  struct Case {
    const char *what;
    Bytes content;
    uint64_t result;
    const char *line;
  };
  // A file of kLimit - 1 bytes still reads, but one of exactly kLimit counts as overflow and gives
  // 0. The largest usable file is therefore one byte smaller than the buffer.
  const Case cases[] = {
      {"the largest file", kernelsim::pad_to(file, kLimit - 1), 1700000123u, nullptr},
      {"a file that fills the buffer", kernelsim::pad_to(file, kLimit), 0, "buffer overflow occurred"},
      {"garbage", Bytes(100, 0xEE), 0, "unpacking of kernel block 0 failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites block 0's file in place.
    kerneltest::write_block(0, c.content);
    EXPECT_EQ(get_boot_agg_creation_time(), c.result);
    if (c.line != nullptr) {
      EXPECT_EQ(imatest::trace_matching(std::string("get_boot_agg_creation_time(): ") + c.line).size(), 1u);
    }
  }
  // With block 0's file gone the answer is UINT64_MAX, not the 0 returned for an unreadable file.
  ASSERT_EQ(unlink(kerneltest::block_path(0).c_str()), 0);
  EXPECT_EQ(get_boot_agg_creation_time(), UINT64_MAX);
}


// Each case in its own process: the marker file is tested once per process.
TEST_F(StartupQuestions, LineCardInAnLxcContainer) {
  struct Case {
    const char *what;
    const char *node_type;
    const char *virt_method;
    bool marker;
    int result;
    const char *line;
  };
  // Only an LC without the marker, whose virt method is a leading part of lxc, answers 1. lx
  // matches, but lxcd, kvm and an absent method give 0.
  const Case cases[] = {
      {"lxc line card", "LC", "lxc", false, 1, "Platform is lxc based"},
      {"a leading part of lxc", "LC", "lx", false, 1, "Platform is lxc based"},
      {"another method", "LC", "kvm", false, 0, nullptr},
      {"a longer method", "LC", "lxcd", false, 0, nullptr},
      {"no method", "LC", nullptr, false, 0, nullptr},
      {"thin-ZQ line card", "LC", "lxc", true, 0, "Not a LC/Not EZq"},
      {"not a line card", "RP", "lxc", false, 0, "Not a LC/Not EZq"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_node(c.node_type, c.virt_method);
    // The marker is removed for every case and written, empty, only where the case asks for it.
    unlink("/opt/tolva/thinzq/am_i_thinzq");
    if (c.marker) imatest::write_file("/opt/tolva/thinzq/am_i_thinzq", "");
    // Lines from earlier children stay in the trace, so the count before the run is the baseline.
    const size_t agent_lines = imatest::trace_matching("check_lc_running_as_container(): ").size();
    // The child has not answered before, so it reads the files written above afresh.
    imatest::Child child([] { return check_lc_running_as_container(); });
    EXPECT_EQ(child.wait(), c.result);
    const auto lines = imatest::trace_matching("check_lc_running_as_container(): ");
    // Exactly one new line is expected when the case names one, and none otherwise.
    ASSERT_EQ(lines.size(), agent_lines + (c.line ? 1 : 0));
    if (c.line) {
      EXPECT_EQ(lines.back(), std::string("check_lc_running_as_container(): ") + c.line);
    }
  }
}

TEST_F(StartupQuestions, MarkerFileIsTestedOncePerProcess) {
  set_node("LC", "lxc");
  // The first call fixes the answer. The marker written afterwards is not read, and a child forked
  // later inherits the fixed answer.
  EXPECT_EQ(check_lc_running_as_container(), 1);
  imatest::write_file("/opt/tolva/thinzq/am_i_thinzq", "");
  EXPECT_EQ(check_lc_running_as_container(), 1) << "the first answer stands";
  imatest::Child fresh([] { return check_lc_running_as_container(); });
  EXPECT_EQ(fresh.wait(), 1) << "a forked child shares the answer";
}

}  // namespace
