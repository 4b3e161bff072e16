#include "chunk_signatures.h"

#include <cstdio>

#include "imacache/kernel.h"

namespace imacli {

const char *signature_outcome_text(SignatureOutcome outcome) {
  switch (outcome) {
    case SignatureOutcome::verified: return "verified";
    case SignatureOutcome::failed: return "FAILED";
    case SignatureOutcome::unverifiable: return "could not be verified";
  }
  return "?";
}

SignatureChecker::SignatureChecker() {
  logged_in_ = attestation_agent_qomc_app_login_internal(&login_) == 0;
  if (!logged_in_) std::fputs("imacache: security chip login failed: signatures cannot be verified\n", stderr);
}

SignatureChecker::~SignatureChecker() { attestation_agent_qomc_app_logout(&login_); }

SignatureOutcome SignatureChecker::check(const IMACacheChunk &chunk) {
  if (!logged_in_) return SignatureOutcome::unverifiable;
  // The call takes a mutable record but only reads it: a shallow copy will do.
  IMACacheChunk copy = chunk;
  switch (verify_block_signature(&copy, &login_)) {
    case 1: return SignatureOutcome::verified;
    case 0xFFFFFFFFu: return SignatureOutcome::failed;
    default: return SignatureOutcome::unverifiable;  // out of memory, or the chip kept asking for a login
  }
}

}  // namespace imacli
