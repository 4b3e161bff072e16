// Each defect the simulator makes on demand is what it claims, and only that:
// the blocks around it stay sound and chained.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kernelsim.h"
#include "support/kernel_blocks.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace {

using imatest::Bytes;
using kernelsim::BadBlock;

// Checks each defect the kernel simulator can place at block 2. For every BadBlock kind the test
// reboots and publishes sound block 1, the defective block 2 and sound block 3. It then runs that
// kind's check on block 2's file and its unpacked form. It also confirms that block 3 is numbered
// 3, verifies, and chains to the digest of block 2's file. verify logs into the chip once per
// fixture, using the password set in SetUp, and reuses the app handle afterwards. The last tests
// cover defects in boot block 0 and check that every kind's name maps back to it.
std::string path_of(int n) { return std::string(kernelsim::kDefaultBlockDir) + std::to_string(n); }
Bytes file_of(int n) { return imatest::read_bytes(path_of(n)); }
Bytes bytes_of(const ProtobufCBinaryData &data) { return Bytes(data.data, data.data + data.len); }
// A block's hash field is compared with the SHA-256 of the previous block's whole file, taken as
// bytes.
Bytes digest_of(int n) {
  const imatest::Digest d = imatest::sha256(file_of(n));
  return Bytes(d.begin(), d.end());
}

class BadBlocks : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qom_sim_set_credential("Init", "Hobraln728"), QOM_STATUS_OK);
    kernelsim::Options options;
    options.seed = 5;
    sim_ = std::make_unique<kernelsim::KernelSim>(options);
    sim_->boot();
  }

  // Logs in on first use only, then checks the block's signature over signed_digest with the
  // simulator's key. It returns the chip's status, which is OK for a sound signature.
  uint32_t verify(const TolvaIma__ImaSignedBlock &block) {
    if (app_ == 0) {
      uint64_t device = 0, context = 0;
      EXPECT_EQ(platform_get_qom_device_info(&device, nullptr), 0);
      EXPECT_EQ(qomc_init_context(&context, "Init", 0), QOM_STATUS_OK);
      qom_credential cred{QOM_CREDENTIAL_PASSWORD, "Init", "Hobraln728"};
      EXPECT_EQ(qomc_app_login(context, device, &cred, &app_), QOM_STATUS_OK);
    }
    // The 32 passed below is the SHA-256 digest length.
    const imatest::Digest digest = imatest::signed_digest(block);
    return qomc_verify_digest(app_, 0, kernelsim::kSigningKey, QOM_SCHEME_ECDSA_P256_SHA256, digest.data(), 32,
                              block.sign.data, static_cast<uint32_t>(block.sign.len));
  }

  std::unique_ptr<kernelsim::KernelSim> sim_;
  uint64_t app_ = 0;
};

TEST_F(BadBlocks, EachDefectIsWhatItClaims) {
  struct Case {
    BadBlock kind;
    std::function<void(const Bytes &file, const TolvaIma__ImaSignedBlock *b)> check;
  };
  // Block 2 must carry its own number and a signature the chip accepts.
  auto sound = [this](const TolvaIma__ImaSignedBlock *b) {
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->block, nullptr);
    EXPECT_EQ(b->block->block_number, 2);
    EXPECT_EQ(verify(*b), QOM_STATUS_OK);
  };
  // Block 2's hash must equal the digest of block 1's file.
  auto chained = [](const TolvaIma__ImaSignedBlock *b) {
    ASSERT_TRUE(b && b->block && b->block->has_hash);
    EXPECT_EQ(bytes_of(b->block->hash), digest_of(1));
  };
  // Block 2 must hold 1000 records with seqnos 1001 to 2000.
  auto full = [](const TolvaIma__ImaSignedBlock *b) {
    ASSERT_TRUE(b && b->block);
    ASSERT_EQ(b->block->n_records, 1000u);
    EXPECT_EQ(b->block->records[0]->seqno, 1001u);
    EXPECT_EQ(b->block->records[999]->seqno, 2000u);
  };
  const Case cases[] = {
      {BadBlock::missing,
       [](const Bytes &, const TolvaIma__ImaSignedBlock *) { EXPECT_NE(access(path_of(2).c_str(), F_OK), 0); }},
      {BadBlock::empty,
       [](const Bytes &file, const TolvaIma__ImaSignedBlock *) {
         EXPECT_EQ(access(path_of(2).c_str(), R_OK), 0);
         EXPECT_TRUE(file.empty());
       }},
      {BadBlock::oversized,
       [&](const Bytes &file, const TolvaIma__ImaSignedBlock *b) {
         // The oversized file is one byte longer than the largest one below, and both are
         // otherwise sound, chained and full blocks.
         EXPECT_EQ(file.size(), 614400u);
         EXPECT_TRUE(imatest::packs_back_exactly(file));
         sound(b);
         chained(b);
         full(b);
       }},
      {BadBlock::largest,
       [&](const Bytes &file, const TolvaIma__ImaSignedBlock *b) {
         EXPECT_EQ(file.size(), 614399u);
         EXPECT_TRUE(imatest::packs_back_exactly(file));
         sound(b);
         chained(b);
         full(b);
       }},
      {BadBlock::garbage,
       [](const Bytes &file, const TolvaIma__ImaSignedBlock *b) {
         // 4096 bytes that do not unpack at all.
         EXPECT_EQ(file.size(), 4096u);
         EXPECT_EQ(b, nullptr);
       }},
      {BadBlock::records_999,
       [&](const Bytes &, const TolvaIma__ImaSignedBlock *b) {
         ASSERT_TRUE(b && b->block);
         sound(b);
         chained(b);
         // One record short, so the seqnos stop at 1999.
         ASSERT_EQ(b->block->n_records, 999u);
         EXPECT_EQ(b->block->records[0]->seqno, 1001u);
         EXPECT_EQ(b->block->records[998]->seqno, 1999u);
       }},
      {BadBlock::no_seqno,
       [&](const Bytes &, const TolvaIma__ImaSignedBlock *b) {
         ASSERT_TRUE(b && b->block);
         sound(b);
         chained(b);
         ASSERT_EQ(b->block->n_records, 1000u);
         // Only the first record lacks a seqno; the second keeps its own.
         EXPECT_FALSE(b->block->records[0]->has_seqno);
         EXPECT_TRUE(b->block->records[1]->has_seqno);
         EXPECT_EQ(b->block->records[1]->seqno, 1002u);
       }},
      {BadBlock::broken_chain,
       [&](const Bytes &, const TolvaIma__ImaSignedBlock *b) {
         ASSERT_TRUE(b && b->block);
         sound(b);
         full(b);
         ASSERT_TRUE(b->block->has_hash);
         EXPECT_EQ(b->block->hash.len, 32u);
         // A 32-byte hash that is not block 1's digest.
         EXPECT_NE(bytes_of(b->block->hash), digest_of(1));
       }},
      {BadBlock::bad_signature,
       [&](const Bytes &, const TolvaIma__ImaSignedBlock *b) {
         ASSERT_TRUE(b && b->block);
         chained(b);
         full(b);
         ASSERT_TRUE(b->has_sign);
         // Block and chain are intact, and only the signature fails at the chip.
         EXPECT_EQ(verify(*b), QOM_STATUS_BAD_SIGNATURE);
       }},
      {BadBlock::short_hash,
       [&](const Bytes &, const TolvaIma__ImaSignedBlock *b) {
         ASSERT_TRUE(b && b->block);
         sound(b);
         full(b);
         ASSERT_TRUE(b->block->has_hash);
         // The hash is block 1's digest with its last byte dropped.
         EXPECT_EQ(b->block->hash.len, 31u);
         Bytes expected = digest_of(1);
         expected.pop_back();
         EXPECT_EQ(bytes_of(b->block->hash), expected);
       }},
      // The same block, signed and chained, in bytes of another form.
      {BadBlock::not_canonical,
       [&](const Bytes &file, const TolvaIma__ImaSignedBlock *b) {
         sound(b);
         chained(b);
         full(b);
         // The bytes unpack to a sound block, but repacking gives 7 fewer bytes, so the file is
         // not the kernel's own packing.
         EXPECT_FALSE(imatest::packs_back_exactly(file));
         EXPECT_EQ(imatest::pack_signed(*b).size() + 7, file.size()) << "a NUL and \"hidden\" in one file name";
       }},
      {BadBlock::wrong_number,
       [&](const Bytes &file, const TolvaIma__ImaSignedBlock *b) {
         ASSERT_TRUE(b && b->block);
         // Validly signed with number 3 while stored as block 2's file.
         EXPECT_EQ(b->block->block_number, 3);
         EXPECT_EQ(verify(*b), QOM_STATUS_OK);
         chained(b);
         full(b);
         EXPECT_TRUE(imatest::packs_back_exactly(file));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(kernelsim::name_of(c.kind));
    // Each case starts from a fresh boot, so an earlier defect does not carry over into this
    // case's files.
    sim_->boot();
    sim_->publish(1);
    sim_->publish_bad(c.kind);
    sim_->publish(1);
    const Bytes file = file_of(2);
    imatest::SignedBlock b = imatest::unpack_block(file);
    c.check(file, b.get());

    // The block after it is sound and chains to the bytes block 2 has (or,
    // when missing, would have had).
    imatest::SignedBlock next = imatest::unpack_block(file_of(3));
    ASSERT_TRUE(next && next->block && next->block->has_hash);
    EXPECT_EQ(next->block->block_number, 3);
    EXPECT_EQ(verify(*next), QOM_STATUS_OK);
    // A missing block 2 has no file to digest, but block 3's hash must still be 32 bytes long.
    if (c.kind != BadBlock::missing) {
      EXPECT_EQ(bytes_of(next->block->hash), digest_of(2));
    }
    EXPECT_EQ(next->block->hash.len, 32u);
  }
}

TEST_F(BadBlocks, BootBlockCanBeDefectiveToo) {
  sim_->boot(BadBlock::garbage);
  // Boot block 0 is made garbage, then missing, then given one record without a seqno that still
  // verifies. A missing block 0 still leaves file -1 readable.
  EXPECT_EQ(imatest::unpack_block(file_of(0)), nullptr);
  sim_->boot(BadBlock::missing);
  EXPECT_NE(access(path_of(0).c_str(), F_OK), 0);
  EXPECT_EQ(access(path_of(-1).c_str(), R_OK), 0);
  sim_->boot(BadBlock::no_seqno);
  imatest::SignedBlock b0 = imatest::unpack_block(file_of(0));
  ASSERT_TRUE(b0 && b0->block && b0->block->n_records == 1);
  EXPECT_FALSE(b0->block->records[0]->has_seqno);
  EXPECT_EQ(verify(*b0), QOM_STATUS_OK);
}

TEST(BadBlockNames, RoundTrip) {
  for (BadBlock kind : {BadBlock::none, BadBlock::missing, BadBlock::empty, BadBlock::oversized, BadBlock::largest,
                        BadBlock::garbage, BadBlock::records_999, BadBlock::no_seqno, BadBlock::broken_chain,
                        BadBlock::bad_signature, BadBlock::short_hash, BadBlock::not_canonical,
                        BadBlock::wrong_number}) {
    // Each kind's name must map back to the same kind, and an unknown name gives nullopt.
    EXPECT_EQ(kernelsim::bad_block_named(kernelsim::name_of(kind)), kind);
  }
  EXPECT_EQ(kernelsim::bad_block_named("nonsense"), std::nullopt);
}

}  // namespace
