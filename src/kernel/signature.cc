// verify_block_signature: the kernel's signature over a block's inner block,
// checked by the security chip, with the chip login renewed when the chip
// says it has expired.
//
// What the chip checks is the digest of the inner block as protobuf-c packs
// it again; a block is verified only when its bytes are that packing (so a
// reader of the bytes sees nothing unsigned) and when its signed number is
// the chunk's own (so a sound block cannot stand in for another).
#include "kernel/signature.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/kernel.h"
#include "kernel/canonical_form.h"
#include "kernel/chunk_binding.h"
#include "kernel/kernel_block.h"
#include "store/validation.h"
#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr const char *kName = "verify_block_signature";
constexpr uint32_t kVerified = 1;
constexpr uint32_t kNotVerified = 0xFFFFFFFFu;
constexpr uint32_t kNoMemory = 0;
constexpr int kAttempts = 5;
constexpr int kLoginTries = 3;
constexpr const char *kSigningKey = "TUW_PEYRNOV";

#define SIGN_LOG(...) IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, __VA_ARGS__)

bool retryable(uint32_t status) {
  return status == QOM_STATUS_SESSION_CLOSED || status == QOM_STATUS_LOGIN_EXPIRED;
}

SignatureCheck failed() {
  IMA_RAISE(ima_block_sign_validation_failed);
  return {kNotVerified, Verification::failed, true};
}

SignatureCheck unverifiable(uint32_t result) { return {result, Verification::unverifiable, false}; }

// A block that cannot even be read back means the cache itself may be
// damaged: say so, and have the chunks' chain checked.
SignatureCheck unreadable_block() {
  const SignatureCheck check = failed();
  (void)validate_all_chunks();
  return check;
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
    SIGN_LOG("qom login failed, retry no : %d", attempt);
  }
  SIGN_LOG("Failed to login to qom");
  return false;
}

// What the chip says of `signature` over `digest`, the inner block's
// digest of kernel block `number`.
SignatureCheck ask_chip(const uint8_t (&digest)[ZQ_SHA256_DIGEST_LENGTH], std::span<const uint8_t> signature,
                        int32_t number, qom_login *login) {
  SIGN_LOG("sign_length = %lu\n", static_cast<unsigned long>(signature.size()));
  uint32_t status = 0;
  bool asked = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Without an application login the chip is not asked, and the status
    // of the attempt before stands.
    if (login != nullptr && login->app != 0) {
      status = qomc_verify_digest(login->app, 0, kSigningKey, QOM_SCHEME_ECDSA_P256_SHA256, digest, sizeof digest,
                                  signature.data(), static_cast<uint32_t>(signature.size()));
      asked = true;
    }
    if (!retryable(status)) break;
    if (!renew_login(login)) return unverifiable(kNotVerified);
    if (attempt == kAttempts) return unverifiable(status);  // the chip kept asking for a new login
  }

  if (status == QOM_STATUS_OK) {
    SIGN_LOG("Succesfully verified signature for ima block: %d\n", number);
    return {kVerified, Verification::verified, false};
  }
  IMA_RAISE(ima_block_sign_validation_failed);
  SIGN_LOG("Signature Verification Failed %s\n", qom_status_string(status));
  // A chip never asked (no login to ask it with) has said nothing about the signature.
  return {kNotVerified, asked ? Verification::failed : Verification::unverifiable, true};
}

void digest_of(std::span<const uint8_t> bytes, uint8_t *digest) {
  zq_SHA256_CTX context;
  zq_SHA256_Init(&context);
  zq_SHA256_Update(&context, bytes.data(), bytes.size());
  zq_SHA256_Final(digest, &context);
}

}  // namespace

SignatureCheck check_canonical_signature(int64_t start_event, std::optional<int32_t> block_number,
                                         const std::array<uint8_t, 32> &inner_digest,
                                         std::span<const uint8_t> signature, qom_login *login) {
  const std::optional<int64_t> own = kernel_block_of_chunk(start_event);
  const int32_t number = block_number.value_or(0);  // protobuf-c's default when absent
  if (!own || !block_number || *block_number != *own) {
    SIGN_LOG("ERROR: Signed block is kernel block %d, not the chunk's %ld", number, static_cast<long>(own.value_or(-1)));
    return failed();
  }
  uint8_t digest[ZQ_SHA256_DIGEST_LENGTH] = {};
  std::memcpy(digest, inner_digest.data(), sizeof digest);
  return ask_chip(digest, signature, number, login);
}

SignatureCheck check_block_signature(IMACacheChunk *chunk, qom_login *login) {
  if (chunk == nullptr || chunk->block_data.len == 0 || chunk->block_data.data == nullptr) {
    SIGN_LOG("ERROR: Signed block get from proto fail");
    return unreadable_block();
  }
  const std::span<const uint8_t> bytes(chunk->block_data.data, chunk->block_data.len);
  // A block in the kernel's own form with an inner block: its parts are
  // what unpacking and packing again would give, so they are taken as they stand.
  if (const std::optional<CanonicalView> view = canonical_signed_block(bytes); view && view->has_block) {
    std::array<uint8_t, 32> inner{};
    digest_of(view->block, inner.data());
    return check_canonical_signature(chunk->start_event, view->block_number, inner, view->sign, login);
  }
  const UniqueSignedBlock message = unpack_signed_block(bytes);
  // Without an inner block there is nothing the signature could cover.
  if (!message || message->block == nullptr) {
    SIGN_LOG("ERROR: Signed block unpack fail");
    return unreadable_block();
  }
  const TolvaIma__ImaBlock *block = message->block;
  if (!is_canonical_signed_block(bytes)) {
    SIGN_LOG("ERROR: Signed block not in the kernel's packed form");
    return failed();
  }
  if (!signed_for_chunk(*chunk, *block)) {
    SIGN_LOG("ERROR: Signed block is kernel block %d, not the chunk's %ld", block->block_number,
             static_cast<long>(kernel_block_of_chunk(chunk->start_event).value_or(-1)));
    return failed();
  }

  const auto size = static_cast<uint32_t>(tolva_ima__ima_block__get_packed_size(block));
  std::unique_ptr<uint8_t, FreeBuffer> encoded(static_cast<uint8_t *>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!encoded) {
    SIGN_LOG("ERROR: Failled to allocate buffer");
    return unverifiable(kNoMemory);
  }
  if (tolva_ima__ima_block__pack(block, encoded.get()) != size) {
    SIGN_LOG("ERROR: Failed to pack ima block\n");
    return unverifiable(kNotVerified);
  }
  uint8_t digest[ZQ_SHA256_DIGEST_LENGTH] = {};
  digest_of({encoded.get(), size}, digest);
  return ask_chip(digest, {message->sign.data, message->sign.len}, block->block_number, login);
}

}  // namespace imacache

extern "C" uint32_t verify_block_signature(IMACacheChunk *chunk, qom_login *login) {
  return imacache::c_call(__func__, 0u, [&]() -> uint32_t {
    return imacache::check_block_signature(chunk, login).result;
  });
}
