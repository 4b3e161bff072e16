// The simulated kernel's cryptography: SHA-256 and its ECDSA P-256 signing key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "records.h"

struct evp_pkey_st;

namespace kernelsim {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const uint8_t> bytes);

class SigningKey {
 public:
  // Loads the private key at `path`, or generates one and stores it there
  // with mode 0600.
  static SigningKey load_or_create(const std::string &path);
  static SigningKey load(const std::string &path);  // throws when missing
  static SigningKey generate();

  // DER ECDSA signature over `digest` as given (not hashed again).
  Bytes sign_digest(const Digest &digest) const;
  std::string public_pem() const;
  std::string private_pem() const;

 private:
  struct Free {
    void operator()(evp_pkey_st *key) const;
  };
  explicit SigningKey(evp_pkey_st *key) : key_(key) {}
  std::unique_ptr<evp_pkey_st, Free> key_;
};

}  // namespace kernelsim
