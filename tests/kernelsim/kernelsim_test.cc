// The simulated kernel export: what it writes, the hash chain, the packing,
// signatures through the chip, and taking up a boot in another process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "kernelsim.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace {

using imatest::Bytes;

constexpr uint64_t kCreation = 1700000123;

kernelsim::Options options(uint64_t seed = 42, bool sign = true) {
  kernelsim::Options o;
  o.seed = seed;
  o.sign = sign;
  o.unsealed_events = 250;
  o.creation_seconds = kCreation;
  return o;
}

// The path is the block directory and the number joined with no separator, so the default
// directory must end in a slash. With n = -1 it names the unsealed block file "-1".
Bytes file_of(int n) { return imatest::read_bytes(std::string(kernelsim::kDefaultBlockDir) + std::to_string(n)); }

// Callers test the unpacked block as a boolean before they dereference it.
imatest::SignedBlock block_of(int n) { return imatest::unpack_block(file_of(n)); }

// Copies the protobuf-c binary field into Bytes so a hash field can be compared with a computed
// digest.
Bytes bytes_of(const ProtobufCBinaryData &data) { return Bytes(data.data, data.data + data.len); }

// An application login on the chip with the credential the library uses.
uint64_t chip_login() {
  // Sets the simulated chip's credential before the login that presents the same one. Each step
  // uses EXPECT rather than ASSERT, so a failed step is reported and the function still returns
  // the app handle, which stays 0 if the login failed.
  EXPECT_EQ(qom_sim_set_credential("Init", "Hobraln728"), QOM_STATUS_OK);
  uint64_t device = 0, context = 0, app = 0;
  EXPECT_EQ(platform_get_qom_device_info(&device, nullptr), 0);
  EXPECT_EQ(qomc_init_context(&context, "Init", 0), QOM_STATUS_OK);
  qom_credential cred{QOM_CREDENTIAL_PASSWORD, "Init", "Hobraln728"};
  EXPECT_EQ(qomc_app_login(context, device, &cred, &app), QOM_STATUS_OK);
  return app;
}

// Hashes the block's signed content with signed_digest and checks the signature against
// kSigningKey with ECDSA P-256 over the 32-byte SHA-256 digest. It returns the chip status so each
// caller can compare it with QOM_STATUS_OK.
uint32_t chip_verify(uint64_t app, const TolvaIma__ImaSignedBlock &block) {
  const imatest::Digest digest = imatest::signed_digest(block);
  return qomc_verify_digest(app, 0, kernelsim::kSigningKey, QOM_SCHEME_ECDSA_P256_SHA256, digest.data(), 32,
                            block.sign.data, static_cast<uint32_t>(block.sign.len));
}

// Each test starts from a booted simulator with three sealed blocks published. That leaves files 0
// to 3 and the unsealed file -1, and next_block() returns 4.
class KernelSimTest : public testing::Test {
 protected:
  void SetUp() override {
    sim_.boot();
    sim_.publish(3);
  }
  // Built with the default options: seed 42 and signing on.
  kernelsim::KernelSim sim_{options()};
};

TEST_F(KernelSimTest, WritesTheKernelExport) {
  for (const char *name : {"0", "1", "2", "3", "-1", "sign_enabled"}) {
    EXPECT_EQ(access((std::string(kernelsim::kDefaultBlockDir) + name).c_str(), R_OK), 0) << name;
  }
  // Only three blocks were published, so block 4 must not exist at all (F_OK).
  EXPECT_NE(access((std::string(kernelsim::kDefaultBlockDir) + "4").c_str(), F_OK), 0);
  EXPECT_EQ(imatest::read_file(std::string(kernelsim::kDefaultBlockDir) + "sign_enabled"), "1\n");
  EXPECT_EQ(access(kernelsim::kControlDevice, R_OK), 0);
  EXPECT_EQ(access(QOM_SIM_KEY_DIR "/TUW_PEYRNOV.pem", R_OK), 0);
  struct stat st {};
  ASSERT_EQ(stat(kernelsim::kSigningKeyFile, &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits, so the key file must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(sim_.next_block(), 4);
  // rfind(".tmp", 0) returns 0 only when the name starts with ".tmp". Any such file still present
  // after publishing fails the test.
  for (const auto &entry : std::filesystem::directory_iterator(kernelsim::kDefaultBlockDir)) {
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << "left behind: " << entry.path();
  }
}

// Block 0 is the only block whose creation_time is set. It holds a single record, seqno 0, with a
// 32-byte file hash.
TEST_F(KernelSimTest, BootBlockHoldsTheBootAggregate) {
  imatest::SignedBlock b0 = block_of(0);
  ASSERT_TRUE(b0 && b0->block);
  EXPECT_TRUE(b0->has_sign);
  EXPECT_TRUE(b0->block->has_block_number);
  EXPECT_EQ(b0->block->block_number, 0);
  ASSERT_NE(b0->block->creation_time, nullptr);
  EXPECT_EQ(b0->block->creation_time->seconds, kCreation);
  ASSERT_EQ(b0->block->n_records, 1u);
  const TolvaIma__ImaRecord &r = *b0->block->records[0];
  EXPECT_TRUE(r.has_seqno);
  EXPECT_EQ(r.seqno, 0u);
  EXPECT_STREQ(r.file_name, "boot_aggregate");
  EXPECT_EQ(r.file_hash.len, 32u);
}

TEST_F(KernelSimTest, NumberedBlocksHoldRealisticRecordsInOrder) {
  std::set<std::string> templates;
  size_t smallest = SIZE_MAX, largest = 0, signed_files = 0;
  // Record i of block n must carry seqno (n-1)*1000+i+1. For example, block 2's first record is
  // 1001, so the numbering runs on from block to block with no gap.
  for (int n = 1; n <= 3; ++n) {
    const Bytes file = file_of(n);
    EXPECT_LT(file.size(), kernelsim::kBlockBufferSize);
    imatest::SignedBlock b = imatest::unpack_block(file);
    ASSERT_TRUE(b && b->block) << n;
    EXPECT_EQ(b->block->block_number, n);
    EXPECT_EQ(b->block->creation_time, nullptr);
    ASSERT_EQ(b->block->n_records, kernelsim::kRecordsPerBlock);
    for (size_t i = 0; i < b->block->n_records; ++i) {
      const TolvaIma__ImaRecord &r = *b->block->records[i];
      ASSERT_TRUE(r.has_seqno);
      ASSERT_EQ(r.seqno, (n - 1) * 1000 + i + 1);
      EXPECT_EQ(r.pcr, 10u);
      EXPECT_EQ(r.template_hash.len, 32u);
      EXPECT_EQ(r.file_hash.len, 32u);
      ASSERT_NE(r.file_name, nullptr);
      EXPECT_EQ(r.file_name[0], '/');
      templates.insert(r.template_name);
      // A file signature is present exactly when the template is ima-sig, never with ima-ng.
      EXPECT_EQ(r.has_file_sig != 0, std::string(r.template_name) == "ima-sig");
      signed_files += r.has_file_sig;
      const size_t size = tolva_ima__ima_record__get_packed_size(&r);
      smallest = std::min(smallest, size);
      largest = std::max(largest, size);
    }
  }
  EXPECT_EQ(templates, (std::set<std::string>{"ima-ng", "ima-sig"}));
  EXPECT_GT(signed_files, 300u);
  // Bounds on each record's packed size across all three blocks: none below 110 bytes or above
  // 500, and at least one above 400.
  EXPECT_GE(smallest, 110u);
  EXPECT_LE(largest, 500u);
  EXPECT_GT(largest, 400u);
}

TEST_F(KernelSimTest, UnsealedBlockFollowsTheLastSealedOne) {
  // The unsealed block is unsigned, numbered -1 and holds unsealed_events (250) records. Its first
  // seqno follows the last sealed block: after 3 blocks it is 3*1000+1 = 3001, and after one more
  // publish it is 4001.
  auto check = [](uint32_t first) {
    imatest::SignedBlock b = block_of(-1);
    ASSERT_TRUE(b && b->block);
    EXPECT_FALSE(b->has_sign);
    EXPECT_EQ(b->block->block_number, -1);
    ASSERT_EQ(b->block->n_records, 250u);
    EXPECT_EQ(b->block->records[0]->seqno, first);
    EXPECT_EQ(b->block->records[249]->seqno, first + 249);
  };
  check(3001);
  sim_.publish(1);
  check(4001);
}

TEST_F(KernelSimTest, BlocksAreChainedByTheDigestOfTheFileBefore) {
  // The extra publish makes the chain reach block 4. Each block's hash field must equal the
  // SHA-256 of the whole previous file, signature included.
  sim_.publish(1);
  for (int n = 1; n <= 4; ++n) {
    imatest::SignedBlock b = block_of(n);
    ASSERT_TRUE(b && b->block && b->block->has_hash);
    const imatest::Digest previous = imatest::sha256(file_of(n - 1));
    EXPECT_EQ(bytes_of(b->block->hash), Bytes(previous.begin(), previous.end())) << "block " << n;
  }
}

TEST_F(KernelSimTest, RepackingGivesTheExactFileBytes) {
  // Unpacking and packing again must reproduce every file byte for byte, the unsealed block -1
  // included.
  for (int n : {-1, 0, 1, 2, 3}) {
    const Bytes file = file_of(n);
    imatest::SignedBlock b = imatest::unpack_block(file);
    ASSERT_TRUE(b) << n;
    EXPECT_EQ(imatest::pack_signed(*b), file) << "block " << n;
  }
}

TEST_F(KernelSimTest, SignaturesVerifyThroughTheChip) {
  const uint64_t app = chip_login();
  // Only the sealed blocks are signed, so -1 is left out.
  for (int n : {0, 1, 2, 3}) {
    imatest::SignedBlock b = block_of(n);
    ASSERT_TRUE(b && b->has_sign);
    EXPECT_EQ(chip_verify(app, *b), QOM_STATUS_OK) << "block " << n;
  }
}

TEST(KernelSim, RecordsDependOnlyOnTheSeed) {
  // Signing is off and only the files are compared. Two runs with seed 7 must give identical
  // files, while seed 8 must change first[2], which is block 1. The checks after the lambda read
  // the files left by the seed-8 run.
  auto unsigned_files = [](uint64_t seed) {
    kernelsim::KernelSim sim(options(seed, false));
    sim.boot();
    sim.publish(2);
    std::vector<Bytes> files;
    for (int n : {-1, 0, 1, 2}) files.push_back(file_of(n));
    return files;
  };
  const std::vector<Bytes> first = unsigned_files(7);
  EXPECT_EQ(unsigned_files(7), first);
  EXPECT_NE(unsigned_files(8)[2], first[2]);
  EXPECT_FALSE(block_of(1)->has_sign);
  EXPECT_EQ(imatest::read_file(std::string(kernelsim::kDefaultBlockDir) + "sign_enabled"), "0\n");
}

// A second boot removes the first boot's block files and starts numbering again at 1. The signing
// key file must be unchanged byte for byte.
TEST(KernelSim, BootClearsTheEarlierBootAndKeepsTheKey) {
  kernelsim::KernelSim first(options());
  first.boot();
  first.publish(5);
  const std::string key = imatest::read_file(kernelsim::kSigningKeyFile);
  kernelsim::KernelSim second(options());
  second.boot();
  EXPECT_NE(access(second.block_path(1).c_str(), F_OK), 0);
  EXPECT_EQ(second.next_block(), 1);
  EXPECT_EQ(imatest::read_file(kernelsim::kSigningKeyFile), key);
}

TEST(KernelSim, OtherBlockDirectory) {
  kernelsim::Options o = options();
  // block_path adds the separator itself, so a directory without a trailing slash still gives
  // "/tmp/export/1", and nothing is written to the default directory.
  o.block_dir = "/tmp/export";  // no trailing slash
  kernelsim::KernelSim sim(o);
  sim.boot();
  sim.publish(1);
  EXPECT_EQ(sim.block_path(1), "/tmp/export/1");
  EXPECT_EQ(access("/tmp/export/1", R_OK), 0);
  EXPECT_NE(access((std::string(kernelsim::kDefaultBlockDir) + "1").c_str(), F_OK), 0);
}

TEST(KernelSim, RefusesWhatItCannotDo) {
  kernelsim::Options o = options();
  // An unsealed_events of 0 and of 1000 are both rejected when the simulator is constructed.
  o.unsealed_events = 0;
  EXPECT_THROW(kernelsim::KernelSim{o}, std::invalid_argument);
  o.unsealed_events = 1000;
  EXPECT_THROW(kernelsim::KernelSim{o}, std::invalid_argument);
  kernelsim::KernelSim sim(options());
  // publish before boot is a logic_error. boot with broken_chain is an invalid_argument. resume
  // here, where this test has booted nothing, throws runtime_error.
  EXPECT_THROW(sim.publish(1), std::logic_error);  // before boot
  EXPECT_THROW(sim.boot(kernelsim::BadBlock::broken_chain), std::invalid_argument);
  EXPECT_THROW(kernelsim::KernelSim::resume(), std::runtime_error);
}

TEST_F(KernelSimTest, AnotherProcessTakesUpTheBoot) {
  // The child resumes the fixture's boot from what is on disk, expects next block 4 and publishes
  // 4 and 5. The parent's resume must then see 6. Blocks 4 to 6 must chain, verify and number on:
  // block 5's first seqno is 4*1000+1 = 4001.
  imatest::Child child([] {
    kernelsim::KernelSim sim = kernelsim::KernelSim::resume();
    if (sim.next_block() != 4) return 1;
    sim.publish(2);
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  kernelsim::KernelSim resumed = kernelsim::KernelSim::resume();
  EXPECT_EQ(resumed.next_block(), 6);
  resumed.publish(1);
  const uint64_t app = chip_login();
  for (int n : {4, 5, 6}) {
    imatest::SignedBlock b = block_of(n);
    ASSERT_TRUE(b && b->block);
    const imatest::Digest previous = imatest::sha256(file_of(n - 1));
    EXPECT_EQ(bytes_of(b->block->hash), Bytes(previous.begin(), previous.end())) << n;
    EXPECT_EQ(chip_verify(app, *b), QOM_STATUS_OK) << n;
    EXPECT_EQ(b->block->records[0]->seqno, static_cast<uint32_t>((n - 1) * 1000 + 1));
  }
}

// Readers never see a half-written file: a reader process unpacks block -1
// over and over while blocks are sealed.
TEST_F(KernelSimTest, ReadersNeverSeePartialFiles) {
  // The reader stops only once this file exists and it has read at least once. It fails on any
  // unpack that does not give a full 250-record unsealed block.
  const std::string stop = "/tmp/stop-reading";
  imatest::Child reader([&] {
    int reads = 0;
    while (access(stop.c_str(), F_OK) != 0 || reads == 0) {
      imatest::SignedBlock b = block_of(-1);
      if (!b || !b->block || b->block->n_records != 250) return 1;
      ++reads;
    }
    return 0;
  });
  // The stop file is written only after all 20 publishes, so every rewrite of block -1 happens
  // while the reader is running.
  sim_.publish(20);
  imatest::write_file(stop, "");
  EXPECT_EQ(reader.wait(), 0);
}

TEST(KernelSimTool, PublishesAndRefusesBadUsage) {
  auto run = [](const std::string &args) {
    // Output goes to /dev/null and the shell's exit status is decoded. The result is -1 when the
    // tool did not exit normally, for example when a signal killed it.
    const int status = std::system((std::string(KERNELSIM_TOOL) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // Exit 0 means success. The "--bad no_seqno@2" damage shows as block 2's first record lacking a
  // seqno.
  EXPECT_EQ(run("--blocks 2 --seed 3 --no-sign --bad no_seqno@2"), 0);
  EXPECT_EQ(imatest::read_file(std::string(kernelsim::kDefaultBlockDir) + "sign_enabled"), "0\n");
  EXPECT_FALSE(block_of(2)->block->records[0]->has_seqno);
  // --continue takes up the existing boot and adds block 3.
  EXPECT_EQ(run("--continue --blocks 1 --interval 1"), 0);
  ASSERT_TRUE(block_of(3));
  // Bad usage exits with 2: a seed together with --continue, a non-numeric block count, an unknown
  // damage kind, or damage at block 5 alongside --blocks 1.
  EXPECT_EQ(run("--continue --seed 4"), 2);
  EXPECT_EQ(run("--blocks x"), 2);
  EXPECT_EQ(run("--bad nonsense@1"), 2);
  EXPECT_EQ(run("--blocks 1 --bad empty@5"), 2);
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(run("--fail-free on"), 0);
  // --fail-free on must create the kFailFreeSwitch file.
  EXPECT_EQ(access(kernelsim::kFailFreeSwitch, F_OK), 0);
}

}  // namespace
