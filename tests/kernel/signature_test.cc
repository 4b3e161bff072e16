// Kernel block signatures through the security chip: verification, the
// renewal of an expired login, and the chip login itself with its password
// setting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "block_codec.h"
#include "chip_seam.h"
#include "imacache/kernel.h"
#include "kernel_test_support.h"
#include "kernelsim.h"
#include "support/diag_session.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "support/shared_meta.h"
#include "support/syslog_capture.h"
#include "tolva/qom_sim.h"

namespace {

using kerneltest::Bytes;

// Drives verify_block_signature and the chip login against a simulated kernel and chip. SetUp
// boots the simulator with a sound kernel block 1 and a badly signed block 2, and each test wraps
// block file bytes in a BlockChunk. Each test then checks the returned status against the chip
// call counters, the trace lines and the syslog failure lines. The password is set both in the
// chip simulator and in the setting file before any login, so a login succeeds only while the two
// agree. kFailed, all bits set, is what verification returns for a rejected block.
constexpr uint32_t kFailed = 0xFFFFFFFFu;
constexpr const char *kPasswordSetting = "/etc/tolva/attestation/qom_credential";
constexpr const char *kPassword = "Hobraln728";
constexpr const char *kFailedMessage = "IMA_BLOCK_SIGN_VALIDATION_FAILED";

// A chunk record over a copy of some bytes, in the place of kernel block
// `number` (its start_event).
struct BlockChunk {
  // The struct owns the copy and block_data points into it, so copying a BlockChunk would leave
  // the copy's block_data pointing into the original's bytes.
  BlockChunk(Bytes data, int32_t number) : bytes(std::move(data)) {
    // Each block covers 1000 events, so block n starts at 1000*(n-1)+1: block 1 gives 1 and block
    // 3 gives 2001. The widening to int64_t keeps the product from overflowing.
    chunk.start_event = 1000 * (int64_t{number} - 1) + 1;
    chunk.block_data.len = bytes.size();
    // An empty copy is handed over as a null pointer with length 0, not as whatever data() gives
    // for an empty vector.
    chunk.block_data.data = bytes.empty() ? nullptr : bytes.data();
  }
  Bytes bytes;
  IMACacheChunk chunk{};
};

class Signatures : public testing::Test {
 protected:
  void SetUp() override {
    // The chip's credential and the setting file written next must hold the same password. The
    // file adds a trailing newline, which the login has to leave out of the password.
    ASSERT_EQ(qom_sim_set_credential("Init", kPassword), QOM_STATUS_OK);
    imatest::write_file(kPasswordSetting, std::string(kPassword) + "\n", 0600);
    kernelsim::Options options;
    options.seed = 4;
    sim_ = std::make_unique<kernelsim::KernelSim>(options);
    sim_->boot();
    // Block 0 comes from boot, publish(1) adds sound block 1, and publish_bad then adds block 2
    // with a bad signature. Tests that read block_file(2) depend on this order.
    sim_->publish(1);
    sim_->publish_bad(kernelsim::BadBlock::bad_signature);  // block 2
  }
  // Runs for every test, including those that never logged in, so logout is also handed a zeroed
  // login.
  void TearDown() override { attestation_agent_qomc_app_logout(&login_); }

  void log_in() {
    ASSERT_EQ(attestation_agent_qomc_app_login_internal(&login_), 0u);
    ASSERT_NE(login_.app, 0u);
    // Clearing the counters after the login leaves only the calls verification makes, so zero
    // verifies means the chip was never asked.
    kerneltest::chip_calls() = {};
  }
  // Collects the syslog lines carrying kFailedMessage; each rejected block is expected to add one.
  static std::vector<std::string> sign_failures(imatest::SyslogCapture &log) {
    return log.settled_with(kFailedMessage);
  }

  imatest::SyslogCapture syslog_;
  imatest::DiagSession diag_;
  std::unique_ptr<kernelsim::KernelSim> sim_;
  qom_login login_{};
};

TEST_F(Signatures, KernelBlockVerifies) {
  log_in();
  BlockChunk block(kerneltest::block_file(1), 1);
  // Success is reported as 1 and traced with the block's number, with no syslog failure.
  EXPECT_EQ(verify_block_signature(&block.chunk, &login_), 1u);
  EXPECT_EQ(imatest::trace_matching("Succesfully verified signature for ima block: 1").size(), 1u);
  EXPECT_TRUE(sign_failures(syslog_).empty());
}

TEST_F(Signatures, TamperedBlockFails) {
  log_in();
  // A signature over other bytes, and a record changed after signing.
  BlockChunk other_signature(kerneltest::block_file(2), 2);
  // Block 2 carries a bad signature and is checked in its own place, so the rejection comes from
  // the chip, not from the number check.
  EXPECT_EQ(verify_block_signature(&other_signature.chunk, &login_), kFailed);

  imatest::SignedBlock message = imatest::unpack_block(kerneltest::block_file(1));
  ASSERT_TRUE(message && message->block && message->block->n_records > 0);
  // The low bit of the first record's pcr is flipped and the block is repacked in the kernel's
  // form. The bytes stay canonical and the number stays right, so only the signature check can
  // reject them.
  message->block->records[0]->pcr ^= 1;
  BlockChunk edited(imatest::pack_signed(*message), 1);
  EXPECT_EQ(verify_block_signature(&edited.chunk, &login_), kFailed);

  // Both rejections reach the chip, and each logs one syslog failure and one trace line.
  EXPECT_EQ(sign_failures(syslog_).size(), 2u);
  EXPECT_EQ(imatest::trace_matching("Signature Verification Failed").size(), 2u);
}

// What is verified is what a reader is handed: bytes that unpack to the
// signed block but are not the kernel's packing of it fail, before the chip
// is asked.
TEST_F(Signatures, BlockNotInTheKernelsFormFails) {
  log_in();
  const Bytes file = kerneltest::block_file(1);
  const kernelsim::FormAlteration kinds[] = {
      kernelsim::FormAlteration::unknown_field,  kernelsim::FormAlteration::repeated_field,
      kernelsim::FormAlteration::long_varint,    kernelsim::FormAlteration::nul_in_string,
      kernelsim::FormAlteration::trailing_bytes, kernelsim::FormAlteration::out_of_order,
  };
  // Each alteration yields bytes that still unpack to block 1 but differ from the kernel's
  // packing. Every one must be rejected by the form check.
  for (const kernelsim::FormAlteration kind : kinds) {
    BlockChunk altered(kernelsim::altered_form(file, kind), 1);
    EXPECT_EQ(verify_block_signature(&altered.chunk, &login_), kFailed);
  }
  // Zero chip verifies shows that the form check runs before the chip is asked.
  EXPECT_EQ(kerneltest::chip_calls().verifies, 0);
  EXPECT_EQ(sign_failures(syslog_).size(), std::size(kinds));
  EXPECT_EQ(imatest::trace_matching("verify_block_signature(): ERROR: Signed block not in the kernel's packed form")
                .size(),
            std::size(kinds));
}

// A sound block in the place of another kernel block fails: its signed
// number is not the chunk's.
TEST_F(Signatures, SoundBlockInAnotherPlaceFails) {
  log_in();
  // Block 1's sound bytes in slot 3 get start_event 2001, which implies block 3, while the signed
  // number is 1.
  BlockChunk moved(kerneltest::block_file(1), 3);
  EXPECT_EQ(verify_block_signature(&moved.chunk, &login_), kFailed);
  BlockChunk unnumbered(kerneltest::block_file(1), 1);
  // A negative start_event matches no block number, so this chunk is also rejected before the
  // chip.
  unnumbered.chunk.start_event = -1;
  EXPECT_EQ(verify_block_signature(&unnumbered.chunk, &login_), kFailed);
  EXPECT_EQ(kerneltest::chip_calls().verifies, 0);
  EXPECT_EQ(sign_failures(syslog_).size(), 2u);
  EXPECT_EQ(imatest::trace_matching("ERROR: Signed block is kernel block 1, not the chunk's 3").size(), 1u);
}

TEST_F(Signatures, NoApplicationLoginAsksNoChip) {
  // A login whose app is 0 counts as no login: the block is rejected and logged without any chip
  // call.
  qom_login without_app{};
  BlockChunk block(kerneltest::block_file(1), 1);
  EXPECT_EQ(verify_block_signature(&block.chunk, &without_app), kFailed);
  EXPECT_EQ(kerneltest::chip_calls().verifies, 0);
  EXPECT_EQ(sign_failures(syslog_).size(), 1u);
}

TEST_F(Signatures, ChipResetRenewsTheLoginOnce) {
  log_in();
  BlockChunk block(kerneltest::block_file(1), 1);
  // The reset makes the held handle stale. The first verify gets a retryable answer, so the code
  // logs out, logs in again and verifies once more.
  ASSERT_EQ(qom_sim_reset_chip(), QOM_STATUS_OK);
  EXPECT_EQ(verify_block_signature(&block.chunk, &login_), 1u);
  const kerneltest::ChipCalls &calls = kerneltest::chip_calls();
  EXPECT_EQ(calls.verifies, 2) << "0x501, then 1";
  EXPECT_EQ(calls.logouts, 1);
  EXPECT_EQ(calls.logins, 1);
  EXPECT_TRUE(sign_failures(syslog_).empty());
}

// The real chip answers 0x100 only once per stale handle: a double answers it five times.
TEST_F(Signatures, RetryableFiveTimesIsReturnedAsIs) {
  log_in();
  // Every verify now answers SESSION_CLOSED and each one triggers a renewal. After five attempts
  // the chip's status itself is returned rather than kFailed, and nothing is logged to syslog.
  kerneltest::force_verify_status(QOM_STATUS_SESSION_CLOSED);
  BlockChunk block(kerneltest::block_file(1), 1);
  EXPECT_EQ(verify_block_signature(&block.chunk, &login_), QOM_STATUS_SESSION_CLOSED);
  const kerneltest::ChipCalls &calls = kerneltest::chip_calls();
  EXPECT_EQ(calls.verifies, 5);
  EXPECT_EQ(calls.logouts, 5);
  EXPECT_EQ(calls.logins, 5);
  EXPECT_TRUE(sign_failures(syslog_).empty());
}

TEST_F(Signatures, RetryableWhileEveryLoginIsRefused) {
  log_in();
  ASSERT_EQ(qom_sim_reset_chip(), QOM_STATUS_OK);
  // After the reset the chip's password no longer matches the setting file, so every renewal login
  // is refused. There are three attempts, each traced with its retry number, then one final trace
  // and kFailed.
  ASSERT_EQ(qom_sim_set_credential("Init", "another password"), QOM_STATUS_OK);
  BlockChunk block(kerneltest::block_file(1), 1);
  EXPECT_EQ(verify_block_signature(&block.chunk, &login_), kFailed);
  EXPECT_EQ(kerneltest::chip_calls().logins, 3);
  const auto retries = imatest::trace_matching("qom login failed, retry no : ");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[2], "verify_block_signature(): qom login failed, retry no : 3");
  EXPECT_EQ(imatest::trace_matching("verify_block_signature(): Failed to login to qom").size(), 1u);
  // A failed login produces no block-validation failure in syslog.
  EXPECT_TRUE(sign_failures(syslog_).empty());
}

// A block that does not even unpack sends the cache through its chain walk,
// which begins with the walk over every block.
TEST_F(Signatures, UnreadableBlockRunsTheChainWalk) {
  imatest::SharedMeta shared;  // a meta block without a cache directory
  const auto walks = [] { return imatest::trace_matching("validate_all_blocks(): ").size(); };
  log_in();
  BlockChunk empty(Bytes(), 1);
  // An empty chunk fails at the step that gets the signed block from proto, and it starts one
  // chain walk.
  EXPECT_EQ(verify_block_signature(&empty.chunk, &login_), kFailed);
  EXPECT_EQ(walks(), 1u);
  EXPECT_EQ(imatest::trace_matching("ERROR: Signed block get from proto fail").size(), 1u);

  // 64 bytes of 0xEE do not unpack, giving the unpack error and a second walk. Neither unreadable
  // case reaches the chip.
  BlockChunk garbage(Bytes(64, 0xEE), 1);
  EXPECT_EQ(verify_block_signature(&garbage.chunk, &login_), kFailed);
  EXPECT_EQ(walks(), 2u);
  EXPECT_EQ(imatest::trace_matching("verify_block_signature(): ERROR: Signed block unpack fail").size(), 1u);

  EXPECT_EQ(kerneltest::chip_calls().verifies, 0);
  EXPECT_EQ(sign_failures(syslog_).size(), 2u);
}

TEST_F(Signatures, BootBlockWithABadSignatureIsStillRead) {
  // With boot block 0 badly signed, reading it still returns 0 and signing_enabled stays 1. Its
  // one chip verify fails and logs one syslog failure.
  sim_->boot(kernelsim::BadBlock::bad_signature);
  log_in();
  IMACacheChunk chunk{};
  EXPECT_EQ(get_ima_bootaggregate_block(&chunk, &login_), 0u);
  EXPECT_EQ(signing_enabled, 1);
  EXPECT_EQ(kerneltest::chip_calls().verifies, 1);
  EXPECT_EQ(sign_failures(syslog_).size(), 1u);
  // Frees what the read put in the chunk, so the same chunk can be reused below.
  kerneltest::release(chunk);

  // After a fresh, sound boot, the same read verifies block 0.
  sim_->boot();
  EXPECT_EQ(get_ima_bootaggregate_block(&chunk, &login_), 0u);
  EXPECT_EQ(imatest::trace_matching("Succesfully verified signature for ima block: 0").size(), 1u);
  kerneltest::release(chunk);
}

// --- The chip login and its password setting -------------------------------

TEST_F(Signatures, LoginReadsThePasswordSettingEachTime) {
  // Logs in directly, then checks what the chip was handed: user Init and the file's password
  // without its newline, with both fields terminated.
  EXPECT_EQ(attestation_agent_qomc_app_login_internal(&login_), 0u);
  EXPECT_NE(login_.context, 0u);
  EXPECT_NE(login_.app, 0u);
  const kerneltest::ChipCalls &calls = kerneltest::chip_calls();
  EXPECT_TRUE(calls.last_fields_terminated);
  EXPECT_EQ(calls.last_user, "Init");
  EXPECT_EQ(calls.last_password, kPassword) << "the newline is not part of it";
  attestation_agent_qomc_app_logout(&login_);

  // A changed setting is used by the next login, with no restart.
  const std::string longest(255, 'p');
  ASSERT_EQ(qom_sim_set_credential("Init", longest.c_str()), QOM_STATUS_OK);
  imatest::write_file(kPasswordSetting, longest, 0600);
  EXPECT_EQ(attestation_agent_qomc_app_login_internal(&login_), 0u);
  EXPECT_EQ(calls.last_password, longest);
}

TEST_F(Signatures, LoginRefusesAPasswordSettingItCannotUse) {
  struct Case {
    const char *what;
    std::string content;  // empty with missing = true: no file
    bool missing;
  };
  // Each case must return 8 and leave app 0 before any chip call: a missing file, no content or
  // only a newline, 256 characters, or a second line.
  const Case cases[] = {
      {"missing", "", true},
      {"empty", "", false},
      {"only a newline", "\n", false},
      {"longer than 255", std::string(256, 'p') + "\n", false},
      {"two lines", "Hobraln728\nmore\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with no file, and only cases not marked missing write their content.
    unlink(kPasswordSetting);
    if (!c.missing) imatest::write_file(kPasswordSetting, c.content, 0600);
    // Counters are cleared per case, so logins counts only this case's calls.
    kerneltest::chip_calls() = {};
    qom_login login{};
    EXPECT_EQ(attestation_agent_qomc_app_login_internal(&login), 8u);
    EXPECT_EQ(login.app, 0u);
    EXPECT_EQ(kerneltest::chip_calls().logins, 0) << "the chip is not asked";
    attestation_agent_qomc_app_logout(&login);
  }
  const auto lines = imatest::trace_matching("Failed to read the chip password setting");
  EXPECT_EQ(lines.size(), std::size(cases));
  // The password never reaches the trace.
  for (const std::string &line : imatest::trace_texts()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(Signatures, LoginFailuresOfTheChip) {
  qom_login login{};
  // The chip refuses the file's password, so the login returns 8. The context it created is kept
  // for the logout to delete.
  ASSERT_EQ(qom_sim_set_credential("Init", "not ours"), QOM_STATUS_OK);
  EXPECT_EQ(attestation_agent_qomc_app_login_internal(&login), 8u);
  EXPECT_NE(login.context, 0u) << "left for the logout to delete";
  EXPECT_EQ(imatest::trace_matching("attestation_agent_qomc_app_login_internal(): Failed to login to qom ").size(), 1u);
  attestation_agent_qomc_app_logout(&login);
  EXPECT_EQ(login.context, 0u);

  // No chip at all.
  ASSERT_EQ(std::system("rm -rf /etc/tolva/qom/keys"), 0);
  EXPECT_EQ(attestation_agent_qomc_app_login_internal(&login), 8u);
  EXPECT_EQ(login.context, 0u);
  EXPECT_EQ(imatest::trace_matching("Failed to initilize platform_get_qom_device_info").size(), 1u);
  attestation_agent_qomc_app_logout(nullptr);
}

}  // namespace
