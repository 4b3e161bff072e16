// The binary measurement list and the PCR replay, held against a verifier
// nobody here wrote: ima-evm-utils' `evmctl ima_measurement` replays the
// exported list and must match `imacache replay`'s PCR values, and must
// fail once one byte of a cached record's template hash or file name has
// changed (the block's digest fixed up, the kernel not signing).
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/diag_session.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tool_support.h"

namespace {

using tooltest::BlockEdit;
using tooltest::run_tool;
using tooltest::ToolRun;

constexpr uint32_t kKernelBlocks = 3;

// evmctl's exit status over the exported list and replay's values.
int evmctl_verdict() {
  const ToolRun pcrs = run_tool({"replay", "--evmctl"}, "/tmp/pcrs");
  EXPECT_EQ(pcrs.status, 0) << pcrs.err;
  const ToolRun list = run_tool({"export", "--binary"}, "/tmp/list.bin");
  EXPECT_EQ(list.status, 0) << list.err;
  const int status = std::system("evmctl ima_measurement --pcrs sha256,/tmp/pcrs /tmp/list.bin >/tmp/evmctl.log 2>&1");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MeasurementList : public ::testing::Test {
 protected:
  explicit MeasurementList(bool sign = false) : kernel_(tooltest::make_node(kKernelBlocks, sign)) {
    EXPECT_EQ(run_tool({"drain"}).status, 0);
  }
  std::string block0() const { return tooltest::cache_dir() + "/ima-cache-0"; }

  imatest::DiagSession diag_{};
  kernelsim::KernelSim kernel_;
};

TEST_F(MeasurementList, EvmctlReplaysTheBinaryExportToReplaysValues) {
  EXPECT_EQ(evmctl_verdict(), 0) << imatest::read_file("/tmp/evmctl.log");
  EXPECT_NE(imatest::read_file("/tmp/evmctl.log").find("Matched per TPM bank"), std::string::npos);
}

// One byte of the second record of kernel block 2 (the chunk's template
// hash, or its file name) changes; the chunk is re-encoded, the block's
// header and digest fixed up.
struct Tamper {
  const char *name;
  void (*edit)(TolvaIma__ImaSignedBlock &);
};
void PrintTo(const Tamper &c, std::ostream *os) { *os << c.name; }


class Tampered : public MeasurementList, public ::testing::WithParamInterface<Tamper> {};

TEST_P(Tampered, EvmctlFails) {
  {
    BlockEdit edit(block0());
    edit.replace(1, tooltest::edit_chunk(edit.record(1), GetParam().edit));
    edit.save();
  }
  EXPECT_EQ(evmctl_verdict(), 1) << imatest::read_file("/tmp/evmctl.log");
}

INSTANTIATE_TEST_SUITE_P(
    OneByte, Tampered,
    ::testing::Values(Tamper{"TemplateHash", [](TolvaIma__ImaSignedBlock &m) { m.block->records[1]->template_hash.data[7] ^= 1; }},
                      Tamper{"FileName", [](TolvaIma__ImaSignedBlock &m) { m.block->records[1]->file_name[3] ^= 1; }}),
    [](const ::testing::TestParamInfo<Tamper> &param_info) { return std::string(param_info.param.name); });

TEST_F(MeasurementList, ReplayPrintsAsTpm2PcrreadAndExtendsAViolationAsOnes) {
  const ToolRun replay = run_tool({"replay"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  ASSERT_EQ(tooltest::lines(replay.out).size(), 2u) << replay.out;
  EXPECT_EQ(tooltest::lines(replay.out)[0], "  sha256:");
  EXPECT_TRUE(tooltest::lines(replay.out)[1].starts_with("    10: 0x")) << replay.out;
  EXPECT_EQ(tooltest::lines(replay.out)[1].size(), std::string("    10: 0x").size() + 64);

  // A violation (all-zero template hash) extends 0xFF..FF, not its zeros.
  {
    BlockEdit edit(block0());
    edit.replace(0, tooltest::edit_chunk(edit.record(0), [](TolvaIma__ImaSignedBlock &m) {
      std::memset(m.block->records[0]->template_hash.data, 0, m.block->records[0]->template_hash.len);
    }));
    edit.save();
  }
  const ToolRun violated = run_tool({"replay"});
  ASSERT_EQ(violated.status, 0);
  EXPECT_NE(violated.out, replay.out);
  // The kernel's own computation: PCR10 from zero over the boot aggregate,
  // then the violation as 0xFF, then every later event.
  const ToolRun list = run_tool({"export"});
  imatest::Bytes pcr(32, 0);
  auto extend = [&pcr](const imatest::Bytes &hash) {
    imatest::Bytes input = pcr;
    input.insert(input.end(), hash.begin(), hash.end());
    const imatest::Digest d = imatest::sha256(input);
    pcr.assign(d.begin(), d.end());
  };
  const imatest::SignedBlock boot = imatest::unpack_block(imatest::read_bytes(kernel_.block_path(0)));
  ASSERT_TRUE(boot);
  const auto &h = boot->block->records[0]->template_hash;
  extend(imatest::Bytes(h.data, h.data + h.len));
  for (const std::string &line : tooltest::lines(list.out)) {
    const std::string hex = line.substr(3, 64);
    imatest::Bytes hash;
    for (size_t i = 0; i < 64; i += 2) hash.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    if (hash == imatest::Bytes(32, 0)) hash.assign(32, 0xFF);
    extend(hash);
  }
  std::string expected = "    10: 0x";
  for (const uint8_t b : pcr) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    expected += two;
  }
  EXPECT_EQ(tooltest::lines(violated.out)[1], expected);
}

TEST_F(MeasurementList, AnotherTemplateIsRefusedFromTheBinaryList) {
  {
    BlockEdit edit(block0());
    edit.replace(2, tooltest::edit_chunk(edit.record(2), [](TolvaIma__ImaSignedBlock &m) {
      m.block->records[4]->template_name[3] = '\0';  // "ima-ng" or "ima-sig" becomes "ima"
    }));
    edit.save();
  }
  const ToolRun list = run_tool({"export", "--binary"}, "/tmp/list.bin");
  EXPECT_EQ(list.status, 1);
  EXPECT_NE(list.err.find("event 2005: template \"ima\" cannot be rebuilt (only ima-ng and ima-sig)"), std::string::npos)
      << list.err;
  EXPECT_EQ(run_tool({"export"}).status, 0) << "the ASCII list takes any template";
}

class SignedList : public MeasurementList {
 protected:
  SignedList() : MeasurementList(true) {}
};

TEST_F(SignedList, EachChunksOutcomeGoesToStderrBesideTheBinaryList) {
  const ToolRun list = run_tool({"export", "--binary"}, "/tmp/list.bin");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(tooltest::lines(list.err),
            (std::vector<std::string>{"# chunk 1 (events 1-1000) in ima-cache-0: signature verified",
                                      "# chunk 2 (events 1001-2000) in ima-cache-0: signature verified",
                                      "# chunk 3 (events 2001-3000) in ima-cache-0: signature verified"}));
  EXPECT_EQ(evmctl_verdict(), 0) << imatest::read_file("/tmp/evmctl.log");
}

}  // namespace
