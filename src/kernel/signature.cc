// verify_block_signature: the kernel's signature over a block's inner block,
// checked by the security chip, with the chip login renewed when the chip
// says it has expired.
#include <unistd.h>

#include <cstdlib>

#include "diag/log.h"
#include "imacache/kernel.h"
#include "kernel/kernel_block.h"
#include "store/validation.h"
#include "tolva/zq.h"

namespace {

constexpr uint32_t kVerified = 1;
constexpr uint32_t kNotVerified = 0xFFFFFFFFu;
constexpr uint32_t kNoMemory = 0;
constexpr int kAttempts = 5;
constexpr int kLoginTries = 3;
constexpr const char *kSigningKey = "TUW_PEYRNOV";

bool retryable(uint32_t status) {
  return status == QOM_STATUS_SESSION_CLOSED || status == QOM_STATUS_LOGIN_EXPIRED;
}

// A block that cannot even be read back means the cache itself may be
// damaged: say so, and have the chunks' chain checked.
uint32_t unreadable_block() {
  IMA_RAISE(ima_block_sign_validation_failed);
  (void)imacache::validate_all_chunks();
  return kNotVerified;
}

struct FreeBuffer {
  void operator()(uint8_t *buffer) const { std::free(buffer); }
};

// Logs out and in again, up to three times with a pause after each refusal.
bool renew_login(qom_login *login) {
  attestation_agent_qomc_app_logout(login);
  for (int attempt = 1; attempt <= kLoginTries; ++attempt) {
    if (attestation_agent_qomc_app_login_internal(login) == 0) return true;
    sleep(1);
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "verify_block_signature", "qom login failed, retry no : %d", attempt);
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "verify_block_signature", "Failed to login to qom");
  return false;
}

}  // namespace

extern "C" uint32_t verify_block_signature(IMACacheChunk *chunk, qom_login *login) {
  if (chunk == nullptr || chunk->block_data.len == 0 || chunk->block_data.data == nullptr) {
    IMA_LOG("ERROR: Signed block get from proto fail");
    return unreadable_block();
  }
  const imacache::UniqueSignedBlock message =
      imacache::unpack_signed_block({chunk->block_data.data, chunk->block_data.len});
  // Without an inner block there is nothing the signature could cover.
  if (!message || message->block == nullptr) {
    IMA_LOG("ERROR: Signed block unpack fail");
    return unreadable_block();
  }

  const TolvaIma__ImaBlock *block = message->block;
  const auto size = static_cast<uint32_t>(tolva_ima__ima_block__get_packed_size(block));
  std::unique_ptr<uint8_t, FreeBuffer> encoded(static_cast<uint8_t *>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!encoded) {
    IMA_LOG("ERROR: Failled to allocate buffer");
    return kNoMemory;
  }
  if (tolva_ima__ima_block__pack(block, encoded.get()) != size) {
    IMA_LOG("ERROR: Failed to pack ima block\n");
    return kNotVerified;
  }
  uint8_t digest[ZQ_SHA256_DIGEST_LENGTH] = {};
  zq_SHA256_CTX context;
  zq_SHA256_Init(&context);
  zq_SHA256_Update(&context, encoded.get(), size);
  zq_SHA256_Final(digest, &context);
  IMA_LOG("sign_length = %lu\n", static_cast<unsigned long>(message->sign.len));

  uint32_t status = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Without an application login the chip is not asked, and the status
    // of the attempt before stands.
    if (login != nullptr && login->app != 0) {
      status = qomc_verify_digest(login->app, 0, kSigningKey, QOM_SCHEME_ECDSA_P256_SHA256, digest, sizeof digest,
                                  message->sign.data, static_cast<uint32_t>(message->sign.len));
    }
    if (!retryable(status)) break;
    if (!renew_login(login)) return kNotVerified;
    if (attempt == kAttempts) return status;  // the chip kept asking for a new login
  }

  if (status == QOM_STATUS_OK) {
    IMA_LOG("Succesfully verified signature for ima block: %d\n", block->block_number);
    return kVerified;
  }
  IMA_RAISE(ima_block_sign_validation_failed);
  IMA_LOG("Signature Verification Failed %s\n", qom_status_string(status));
  return kNotVerified;
}
