// Each chunk's kernel signature checked with the security chip by the
// library's verify_block_signature, under one chip login for the command.
#pragma once

#include "tolva/chunk_codec.h"
#include "tolva/qom.h"

namespace imacli {

enum class SignatureOutcome { verified, failed, unverifiable };

// "verified", "FAILED", "could not be verified".
const char *signature_outcome_text(SignatureOutcome outcome);

class SignatureChecker {
 public:
  SignatureChecker();  // logs in; a refused login is said on stderr
  ~SignatureChecker();
  SignatureChecker(const SignatureChecker &) = delete;
  SignatureChecker &operator=(const SignatureChecker &) = delete;

  SignatureOutcome check(const IMACacheChunk &chunk);

 private:
  qom_login login_{};
  bool logged_in_ = false;
};

}  // namespace imacli
