/*
 * Intercepts three chip calls, counting each in one static ChipCalls and forwarding to the real
 * function, which is resolved on first use. While a forced status is set, qomc_verify_digest
 * returns it and never reaches the chip. Login also records whether the credential's user and
 * password end with a NUL inside their arrays, and copies them only then.
 */
#include "chip_seam.h"

#include <cstring>

#include "support/seam.h"
#include "tolva/qom.h"

namespace {

uint32_t g_forced = 0;

// memchr stays within the array's size, so an unterminated field is never read past its end.
bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

namespace kerneltest {

ChipCalls &chip_calls() {
  static ChipCalls calls;
  return calls;
}

void force_verify_status(uint32_t status) { g_forced = status; }

}  // namespace kerneltest

extern "C" {

uint32_t qomc_verify_digest(uint64_t app, uint32_t flags, const char *key_name, uint32_t scheme,
                            const uint8_t *digest, uint32_t digest_len, const uint8_t *signature,
                            uint32_t signature_len) {
  ++kerneltest::chip_calls().verifies;
  // The real function is resolved only after this check, so a forced answer never touches the
  // chip.
  if (g_forced != 0) return g_forced;
  static auto *real = imatest::real_function<decltype(qomc_verify_digest)>("qomc_verify_digest");
  return real(app, flags, key_name, scheme, digest, digest_len, signature, signature_len);
}

uint32_t qomc_app_login(uint64_t context, uint64_t device, const qom_credential *credential, uint64_t *app) {
  kerneltest::ChipCalls &calls = kerneltest::chip_calls();
  ++calls.logins;
  // A null credential is counted but leaves the last-login fields as they were.
  if (credential != nullptr) {
    calls.last_fields_terminated = terminated(credential->user, sizeof credential->user) &&
                                   terminated(credential->password, sizeof credential->password);
    // A field is copied only when both fields end inside their arrays; otherwise it is recorded as
    // empty.
    calls.last_user = calls.last_fields_terminated ? credential->user : "";
    calls.last_password = calls.last_fields_terminated ? credential->password : "";
  }
  static auto *real = imatest::real_function<decltype(qomc_app_login)>("qomc_app_login");
  return real(context, device, credential, app);
}

uint32_t qomc_app_logout(uint64_t *app) {
  ++kerneltest::chip_calls().logouts;
  static auto *real = imatest::real_function<decltype(qomc_app_logout)>("qomc_app_logout");
  return real(app);
}

}  // extern "C"
