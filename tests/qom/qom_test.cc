// The software security chip: logins, resets, handles, and verification of
// the simulated kernel's block signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "crypto.h"
#include "kernelsim.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace {

// The chip is given this user and password in SetUp, and credential() fills them in by default.
constexpr const char *kUser = "Init";
constexpr const char *kPassword = "Hobraln728";

// c starts zeroed and strncpy copies at most size - 1 bytes, so both fields always end with at
// least one NUL and longer inputs are cut short.
qom_credential credential(const char *user, const char *password) {
  qom_credential c{};
  c.kind = QOM_CREDENTIAL_PASSWORD;
  std::strncpy(c.user, user, sizeof c.user - 1);
  std::strncpy(c.password, password, sizeof c.password - 1);
  return c;
}

// Makes a fresh P-384 key and returns its public key as PEM, or an empty string if any step fails.
// The memory BIO's data is copied by its length, and the OpenSSL free calls accept null.
std::string p384_public_pem() {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  BIO *bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (key != nullptr && bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class QomTest : public testing::Test {
 protected:
  // Each test starts with this credential and a simulated kernel booted with a fixed creation
  // time. The tests read its blocks 0, 1 and 2.
  void SetUp() override {
    ASSERT_EQ(qom_sim_set_credential(kUser, kPassword), QOM_STATUS_OK);
    kernelsim::Options options;
    options.creation_seconds = 1700000000;
    sim_ = std::make_unique<kernelsim::KernelSim>(options);
    sim_->boot();
    sim_->publish(2);
  }

  // A logged-in chip login, as the library makes it.
  qom_login login(const qom_credential &cred = credential(kUser, kPassword)) {
    qom_login l{};
    uint64_t device = 0;
    uint32_t info = 7;
    EXPECT_EQ(platform_get_qom_device_info(&device, &info), 0);
    // The context takes the name "Init" and flags 0. An empty name, flags 1 or a 64-character name
    // are refused, as LogoutAndDelete shows.
    EXPECT_EQ(qomc_init_context(&l.context, "Init", 0), QOM_STATUS_OK);
    EXPECT_EQ(qomc_app_login(l.context, device, &cred, &l.app), QOM_STATUS_OK);
    return l;
  }

  // The digest is always passed as 32 bytes with the P-256/SHA-256 ECDSA scheme. key names a key
  // file in the simulated key store.
  uint32_t verify(uint64_t app, const imatest::Digest &digest, const imatest::Bytes &sig,
                  const char *key = kernelsim::kSigningKey) {
    return qomc_verify_digest(app, 0, key, QOM_SCHEME_ECDSA_P256_SHA256, digest.data(), 32, sig.data(),
                              static_cast<uint32_t>(sig.size()));
  }

  // Block n's signature and the digest it covers.
  std::pair<imatest::Digest, imatest::Bytes> signed_block(int n) {
    const imatest::Bytes file = imatest::read_bytes(sim_->block_path(n));
    imatest::SignedBlock block = imatest::unpack_block(file);
    // A missing block or signature fails the test and yields an empty digest and signature, so the
    // checks that follow fail instead of running on nothing.
    EXPECT_TRUE(block && block->has_sign);
    if (!block || !block->has_sign) return {};
    return {imatest::signed_digest(*block), imatest::Bytes(block->sign.data, block->sign.data + block->sign.len)};
  }

  std::unique_ptr<kernelsim::KernelSim> sim_;
};

TEST_F(QomTest, ChipIsPresentOnlyWithItsKeyStore) {
  uint64_t device = 0;
  // The device is reported only while the key directory exists. A null device pointer makes the
  // query return -1.
  EXPECT_EQ(platform_get_qom_device_info(&device, nullptr), 0);
  EXPECT_NE(device, 0u);
  EXPECT_EQ(platform_get_qom_device_info(nullptr, nullptr), -1);
  std::filesystem::remove_all(QOM_SIM_KEY_DIR);
  EXPECT_EQ(platform_get_qom_device_info(&device, nullptr), -1);
  qom_login l{};
  ASSERT_EQ(qomc_init_context(&l.context, "Init", 0), QOM_STATUS_OK);
  const qom_credential cred = credential(kUser, kPassword);
  // Without the key directory, login gives NO_DEVICE and leaves app at 0.
  EXPECT_EQ(qomc_app_login(l.context, device, &cred, &l.app), QOM_STATUS_NO_DEVICE);
  EXPECT_EQ(l.app, 0u);
}

TEST_F(QomTest, SimulatorSignaturesVerifyOverTheRepackedInnerBlock) {
  const qom_login l = login();
  // Blocks 0 to 2 each verify under the kernel's key, over the digest that signed_digest computes
  // from the unpacked block.
  for (int n : {0, 1, 2}) {
    const auto [digest, sig] = signed_block(n);
    EXPECT_EQ(verify(l.app, digest, sig), QOM_STATUS_OK) << "block " << n;
  }
}

TEST_F(QomTest, InvalidSignaturesAndRequestsAreRefused) {
  const qom_login l = login();
  const auto [digest, sig] = signed_block(1);
  const auto [other_digest, other_sig] = signed_block(2);

  // A block with one flipped byte no longer matches its signature.
  const imatest::Bytes file = imatest::read_bytes(sim_->block_path(1));
  imatest::SignedBlock block = imatest::unpack_block(file);
  ASSERT_TRUE(block);
  // Changes the first hash byte of record 5, so the digest computed from the block no longer
  // matches the signed one.
  block->block->records[5]->file_hash.data[0] ^= 0x01;
  const imatest::Digest tampered = imatest::signed_digest(*block);

  // A second key is installed as "STRANGER" and signs the same digest. Its signature must fail
  // under the kernel's key and pass under its own.
  kernelsim::SigningKey stranger = kernelsim::SigningKey::generate();
  const imatest::Bytes stranger_sig = stranger.sign_digest(digest);
  const std::string stranger_pem = stranger.public_pem();
  ASSERT_EQ(qom_sim_install_key("STRANGER", stranger_pem.data(), stranger_pem.size()), QOM_STATUS_OK);

  // The signature is DER: byte 0 is the sequence tag, and byte 10 lies inside the r integer that
  // follows the four header bytes.
  imatest::Bytes flipped_r = sig;
  flipped_r[10] ^= 0x01;
  imatest::Bytes flipped_der = sig;
  flipped_der[0] ^= 0x01;
  // Both a truncated signature and one with an extra byte must fail, so the signature has to parse
  // exactly with nothing left over.
  imatest::Bytes truncated(sig.begin(), sig.end() - 1);
  imatest::Bytes trailing = sig;
  trailing.push_back(0);

  struct Case {
    const char *what;
    imatest::Digest digest;
    imatest::Bytes sig;
    const char *key;
    uint32_t want;
  };
  // Key names containing a path separator, starting with a dot, or empty are refused before any
  // key file is looked up.
  const Case cases[] = {
      {"the signature itself", digest, sig, kernelsim::kSigningKey, QOM_STATUS_OK},
      {"a flipped byte in the block", tampered, sig, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"another block's signature", digest, other_sig, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"a flipped byte in r", digest, flipped_r, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"a broken DER header", digest, flipped_der, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"a truncated signature", digest, truncated, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"a byte after the signature", digest, trailing, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"an empty signature", digest, {}, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"another key's signature", digest, stranger_sig, kernelsim::kSigningKey, QOM_STATUS_BAD_SIGNATURE},
      {"the other key itself", digest, stranger_sig, "STRANGER", QOM_STATUS_OK},
      {"an unknown key", digest, sig, "NO_SUCH_KEY", QOM_STATUS_UNKNOWN_KEY},
      {"a key name with a path", digest, sig, "../keys/TUW_PEYRNOV", QOM_STATUS_INVALID_ARGUMENT},
      {"a hidden key name", digest, sig, ".TUW_PEYRNOV", QOM_STATUS_INVALID_ARGUMENT},
      {"an empty key name", digest, sig, "", QOM_STATUS_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) EXPECT_EQ(verify(l.app, c.digest, c.sig, c.key), c.want) << c.what;

  // Malformed requests: scheme 1 is refused as a bad scheme. A nonzero second argument, a 31-byte
  // digest, and a null digest, signature or key name are each invalid arguments.
  const uint32_t len = static_cast<uint32_t>(sig.size());
  const char *key = kernelsim::kSigningKey;
  EXPECT_EQ(qomc_verify_digest(l.app, 0, key, 1, digest.data(), 32, sig.data(), len), QOM_STATUS_BAD_SCHEME);
  EXPECT_EQ(qomc_verify_digest(l.app, 1, key, 2, digest.data(), 32, sig.data(), len), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_verify_digest(l.app, 0, key, 2, digest.data(), 31, sig.data(), len), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_verify_digest(l.app, 0, key, 2, nullptr, 32, sig.data(), len), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_verify_digest(l.app, 0, key, 2, digest.data(), 32, nullptr, len), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_verify_digest(l.app, 0, nullptr, 2, digest.data(), 32, sig.data(), len),
            QOM_STATUS_INVALID_ARGUMENT);
}

TEST_F(QomTest, KeyStoreTakesOnlyP256PublicKeys) {
  const std::string pem = kernelsim::SigningKey::generate().public_pem();
  // Installing checks both the name and the key. A slash in the name, text that holds no key, and
  // a P-384 key are all refused, and a refused key leaves no file behind.
  EXPECT_EQ(qom_sim_install_key("a/b", pem.data(), pem.size()), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qom_sim_install_key("GARBAGE", "not a key", 9), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(access(QOM_SIM_KEY_DIR "/GARBAGE.pem", F_OK), -1);

  const std::string p384 = p384_public_pem();
  EXPECT_EQ(qom_sim_install_key("P384", p384.data(), p384.size()), QOM_STATUS_INVALID_ARGUMENT);

  // Key files the chip cannot use, placed by hand.
  const qom_login l = login();
  const auto [digest, sig] = signed_block(1);
  imatest::write_file(QOM_SIM_KEY_DIR "/BROKEN.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  imatest::write_file(QOM_SIM_KEY_DIR "/P384.pem", p384);
  EXPECT_EQ(verify(l.app, digest, sig, "BROKEN"), QOM_STATUS_BAD_KEY);
  EXPECT_EQ(verify(l.app, digest, sig, "P384"), QOM_STATUS_BAD_KEY);
}

// A login keeps the key it verified with; whatever happens to the key file
// afterwards counts at the very next verification of that login.
TEST_F(QomTest, KeyFileChangesCountForALoginThatVerifiedBefore) {
  const qom_login l = login();
  const auto [digest, sig] = signed_block(1);
  const kernelsim::SigningKey stranger = kernelsim::SigningKey::generate();
  const imatest::Bytes stranger_sig = stranger.sign_digest(digest);
  const std::string stranger_pem = stranger.public_pem();
  const std::string kernel_pem = imatest::read_file(std::string(QOM_SIM_KEY_DIR) + "/" + kernelsim::kSigningKey + ".pem");
  const std::string path = std::string(QOM_SIM_KEY_DIR) + "/" + kernelsim::kSigningKey + ".pem";
  // The login keeps its key from this first verification.
  ASSERT_EQ(verify(l.app, digest, sig), QOM_STATUS_OK);

  struct Step {
    const char *what;
    std::function<void()> change;
    uint32_t kernel_sig;    // the kernel's signature then
    uint32_t stranger_sig;  // another key's
  };
  // The steps run in order, each starting from the file the previous step left. After each step
  // both signatures are verified again with the same login, so every change to the file counts at
  // once. A removed file gives UNKNOWN_KEY and a file with no key gives BAD_KEY, whichever
  // signature is checked.
  const Step steps[] = {
      {"nothing changed", [] {}, QOM_STATUS_OK, QOM_STATUS_BAD_SIGNATURE},
      {"another key installed under the name",
       [&] { ASSERT_EQ(qom_sim_install_key(kernelsim::kSigningKey, stranger_pem.data(), stranger_pem.size()), QOM_STATUS_OK); },
       QOM_STATUS_BAD_SIGNATURE, QOM_STATUS_OK},
      {"the kernel's key written back in place", [&] { imatest::write_file(path, kernel_pem); }, QOM_STATUS_OK,
       QOM_STATUS_BAD_SIGNATURE},
      {"the file removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, QOM_STATUS_UNKNOWN_KEY,
       QOM_STATUS_UNKNOWN_KEY},
      {"a file that holds no key", [&] { imatest::write_file(path, "not a key\n"); }, QOM_STATUS_BAD_KEY,
       QOM_STATUS_BAD_KEY},
      {"the kernel's key installed again",
       [&] { ASSERT_EQ(qom_sim_install_key(kernelsim::kSigningKey, kernel_pem.data(), kernel_pem.size()), QOM_STATUS_OK); },
       QOM_STATUS_OK, QOM_STATUS_BAD_SIGNATURE},
  };
  for (const Step &step : steps) {
    step.change();
    EXPECT_EQ(verify(l.app, digest, sig), step.kernel_sig) << step.what;
    EXPECT_EQ(verify(l.app, digest, stranger_sig), step.stranger_sig) << step.what;
  }
}

TEST_F(QomTest, LoginAcceptsOnlyTheChipCredential) {
  uint64_t device = 0;
  ASSERT_EQ(platform_get_qom_device_info(&device, nullptr), 0);
  uint64_t context = 0;
  ASSERT_EQ(qomc_init_context(&context, "Init", 0), QOM_STATUS_OK);

  qom_credential unterminated = credential(kUser, kPassword);
  // Fills the whole password field, so no terminating NUL is left.
  std::memset(unterminated.password, 'x', sizeof unterminated.password);
  qom_credential other_kind = credential(kUser, kPassword);
  // Kind 1 is refused as an invalid argument.
  other_kind.kind = 1;
  // Bytes after the NUL are not part of the password.
  qom_credential tail_after_nul = credential(kUser, kPassword);
  // The byte right after the terminating NUL is changed. Login must still succeed, so the password
  // is compared only up to the NUL.
  tail_after_nul.password[std::strlen(kPassword) + 1] = 'z';

  struct Case {
    const char *what;
    qom_credential cred;
    uint32_t want;
  };
  // The comparison is exact and case-sensitive: a change of case, a prefix, one extra character,
  // an empty password or another user all fail authentication.
  const Case cases[] = {
      {"the credential", credential(kUser, kPassword), QOM_STATUS_OK},
      {"bytes after the NUL", tail_after_nul, QOM_STATUS_OK},
      {"a wrong password", credential(kUser, "hobraln728"), QOM_STATUS_AUTH_FAILED},
      {"a password prefix", credential(kUser, "Hobraln72"), QOM_STATUS_AUTH_FAILED},
      {"a longer password", credential(kUser, "Hobraln7289"), QOM_STATUS_AUTH_FAILED},
      {"an empty password", credential(kUser, ""), QOM_STATUS_AUTH_FAILED},
      {"a wrong user", credential("Admin", kPassword), QOM_STATUS_AUTH_FAILED},
      {"an unterminated password", unterminated, QOM_STATUS_INVALID_ARGUMENT},
      {"another credential kind", other_kind, QOM_STATUS_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) {
    uint64_t app = 0;
    EXPECT_EQ(qomc_app_login(context, device, &c.cred, &app), c.want) << c.what;
    // app is set only on success and stays 0 otherwise.
    EXPECT_EQ(app != 0, c.want == QOM_STATUS_OK) << c.what;
  }

  const qom_credential good = credential(kUser, kPassword);
  uint64_t app = 0;
  // A device or context handle one off from the real one is refused with its own status. A null
  // credential or a null output pointer is an invalid argument.
  EXPECT_EQ(qomc_app_login(context, device + 1, &good, &app), QOM_STATUS_NO_DEVICE);
  EXPECT_EQ(qomc_app_login(context + 1, device, &good, &app), QOM_STATUS_BAD_CONTEXT);
  EXPECT_EQ(qomc_app_login(context, device, nullptr, &app), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_app_login(context, device, &good, nullptr), QOM_STATUS_INVALID_ARGUMENT);
}

TEST_F(QomTest, CredentialSettingFormat) {
  struct stat st {};
  // SetUp wrote this file. It must be readable only by its owner (mode 0600) and hold the user and
  // the password on a line each.
  ASSERT_EQ(stat(QOM_SIM_CREDENTIAL_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(imatest::read_file(QOM_SIM_CREDENTIAL_FILE), "Init\nHobraln728\n");
  // A newline in the user, an empty user, or a 256-character password cannot be stored.
  EXPECT_EQ(qom_sim_set_credential("a\nb", "x"), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qom_sim_set_credential("", "x"), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qom_sim_set_credential(kUser, std::string(256, 'p').c_str()), QOM_STATUS_INVALID_ARGUMENT);

  uint64_t device = 0;
  ASSERT_EQ(platform_get_qom_device_info(&device, nullptr), 0);
  uint64_t context = 0;
  ASSERT_EQ(qomc_init_context(&context, "Init", 0), QOM_STATUS_OK);
  const qom_credential good = credential(kUser, kPassword);
  struct Case {
    const char *text;
    uint32_t want;
  };
  // One trailing newline is optional. An extra empty line, a third line, a missing password line
  // or an empty file leave no usable credential. A trailing space becomes part of the stored
  // password, so login fails authentication.
  const Case cases[] = {
      {"Init\nHobraln728", QOM_STATUS_OK},
      {"Init\nHobraln728\n", QOM_STATUS_OK},
      {"Init\nHobraln728\n\n", QOM_STATUS_NO_CREDENTIAL},
      {"Init\nHobraln728\nmore\n", QOM_STATUS_NO_CREDENTIAL},
      {"Init", QOM_STATUS_NO_CREDENTIAL},
      {"", QOM_STATUS_NO_CREDENTIAL},
      {"Init\nHobraln728 \n", QOM_STATUS_AUTH_FAILED},
  };
  for (const Case &c : cases) {
    imatest::write_file(QOM_SIM_CREDENTIAL_FILE, c.text, 0600);
    uint64_t app = 0;
    EXPECT_EQ(qomc_app_login(context, device, &good, &app), c.want) << testing::PrintToString(c.text);
  }
  // Without the file there is no credential at all.
  ASSERT_EQ(unlink(QOM_SIM_CREDENTIAL_FILE), 0);
  uint64_t app = 0;
  EXPECT_EQ(qomc_app_login(context, device, &good, &app), QOM_STATUS_NO_CREDENTIAL);
}

TEST_F(QomTest, ChipResetExpiresEarlierLoginsInEveryProcess) {
  const auto [digest, sig] = signed_block(1);
  qom_login before = login();
  ASSERT_EQ(verify(before.app, digest, sig), QOM_STATUS_OK);

  // The reset runs in a child process, yet logins in this process expire too. The reset state
  // therefore lives in files, and the generation file counts the resets.
  imatest::Child reset([] { return qom_sim_reset_chip() == QOM_STATUS_OK ? 0 : 1; });
  ASSERT_EQ(reset.wait(), 0);
  EXPECT_EQ(verify(before.app, digest, sig), QOM_STATUS_LOGIN_EXPIRED);

  qom_login after = login();
  EXPECT_EQ(verify(after.app, digest, sig), QOM_STATUS_OK);
  // An expired login stays expired even after a new login succeeds.
  EXPECT_EQ(verify(before.app, digest, sig), QOM_STATUS_LOGIN_EXPIRED);

  ASSERT_EQ(qom_sim_reset_chip(), QOM_STATUS_OK);
  EXPECT_EQ(verify(after.app, digest, sig), QOM_STATUS_LOGIN_EXPIRED);
  // Two resets so far: one from the child and one from this process.
  EXPECT_EQ(imatest::read_file(QOM_SIM_GENERATION_FILE), "2\n");

  // The library's recovery: log out, delete the context, log in again.
  EXPECT_EQ(qomc_app_logout(&before.app), QOM_STATUS_OK);
  EXPECT_EQ(qomc_delete_context(&before.context), QOM_STATUS_OK);
  before = login();
  EXPECT_EQ(verify(before.app, digest, sig), QOM_STATUS_OK);

  // A generation file that does not hold a count makes both verification and reset fail with
  // DEVICE_ERROR.
  imatest::write_file(QOM_SIM_GENERATION_FILE, "garbage\n");
  EXPECT_EQ(verify(before.app, digest, sig), QOM_STATUS_DEVICE_ERROR);
  EXPECT_EQ(qom_sim_reset_chip(), QOM_STATUS_DEVICE_ERROR);
}

TEST_F(QomTest, LogoutAndDeleteReleaseHandles) {
  const auto [digest, sig] = signed_block(1);
  qom_login first = login();
  qom_login second = login();
  // Each login gets its own context and app handle, and an app handle never equals a context
  // handle.
  EXPECT_NE(first.context, second.context);
  EXPECT_NE(first.app, second.app);
  EXPECT_NE(first.app, first.context);

  const uint64_t stale_app = first.app;
  // Logout zeroes the handle it was given. The old value then counts as a closed session, and so
  // does 0.
  EXPECT_EQ(qomc_app_logout(&first.app), QOM_STATUS_OK);
  EXPECT_EQ(first.app, 0u);
  EXPECT_EQ(verify(stale_app, digest, sig), QOM_STATUS_SESSION_CLOSED);
  uint64_t again = stale_app;
  EXPECT_EQ(qomc_app_logout(&again), QOM_STATUS_SESSION_CLOSED);
  EXPECT_EQ(verify(0, digest, sig), QOM_STATUS_SESSION_CLOSED);

  // Deleting a context ends the logins still open in it.
  const uint64_t stale_context = second.context;
  // Deleting a context zeroes the caller's handle and ends the login opened in it. The stale value
  // is then refused both for deletion and for new logins.
  EXPECT_EQ(qomc_delete_context(&second.context), QOM_STATUS_OK);
  EXPECT_EQ(second.context, 0u);
  EXPECT_EQ(verify(second.app, digest, sig), QOM_STATUS_SESSION_CLOSED);
  uint64_t context = stale_context;
  EXPECT_EQ(qomc_delete_context(&context), QOM_STATUS_BAD_CONTEXT);
  uint64_t device = 0;
  ASSERT_EQ(platform_get_qom_device_info(&device, nullptr), 0);
  const qom_credential cred = credential(kUser, kPassword);
  uint64_t app = 0;
  EXPECT_EQ(qomc_app_login(stale_context, device, &cred, &app), QOM_STATUS_BAD_CONTEXT);

  // The first context outlives its logout and takes a new login.
  EXPECT_EQ(qomc_app_login(first.context, device, &cred, &first.app), QOM_STATUS_OK);
  EXPECT_EQ(verify(first.app, digest, sig), QOM_STATUS_OK);
  EXPECT_NE(first.app, stale_app);

  // An empty name, flags 1 and a 64-character name are each refused.
  EXPECT_EQ(qomc_init_context(&context, "", 0), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_init_context(&context, "Init", 1), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_init_context(&context, std::string(64, 'n').c_str(), 0), QOM_STATUS_INVALID_ARGUMENT);
  // Null handle pointers are invalid arguments, not closed sessions.
  EXPECT_EQ(qomc_app_logout(nullptr), QOM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(qomc_delete_context(nullptr), QOM_STATUS_INVALID_ARGUMENT);
}

TEST(QomStatus, Texts) {
  EXPECT_STREQ(qom_status_string(QOM_STATUS_OK), "Success");
  EXPECT_STREQ(qom_status_string(QOM_STATUS_LOGIN_EXPIRED), "Application login expired");
  // An unknown status is named by its value in hex.
  EXPECT_STREQ(qom_status_string(0x777), "Unknown qom status 0x777");
}

}  // namespace
