/*
 * Wraps OpenSSL for the simulated kernel. It provides SHA-256 digests and a P-256 EC key that
 * signs given digests, is written and read as PEM, and persists in a file between runs. Every
 * OpenSSL failure goes through fail, which throws std::runtime_error with OpenSSL's error text.
 * Owned OpenSSL objects sit in unique_ptrs with deleters, so they are freed when a later step
 * throws.
 */
#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <stdexcept>

#include "sim_files.h"

namespace kernelsim {
namespace {

// Reports the earliest queued error and clears the rest, so a later failure does not show a stale
// message.
[[noreturn]] void fail(const std::string &what) {
  char detail[256] = {};
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error("kernelsim: " + what + ": " + detail);
}

struct MdFree {
  void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Fetched once per process and kept; if the fetch failed, every call throws again.
const EVP_MD *sha256_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) fail("SHA-256 not available");
  return md.get();
}

// Copies the memory BIO's bytes by their reported size, not up to a terminator.
std::string drain(BIO *bio) {
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Digest sha256(std::span<const uint8_t> bytes) {
  Digest out{};
  unsigned int size = 0;
  // Fails unless OpenSSL reports exactly 32 digest bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, sha256_md(), nullptr) != 1 || size != out.size()) {
    fail("SHA-256");
  }
  return out;
}

void SigningKey::Free::operator()(evp_pkey_st *key) const { EVP_PKEY_free(key); }

SigningKey SigningKey::generate() {
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) fail("generating a P-256 key");
  return SigningKey(key);
}

SigningKey SigningKey::load(const std::string &path) {
  const std::optional<Bytes> pem = read_file_if_exists(path);
  if (!pem) throw std::runtime_error("kernelsim: no signing key " + path);
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) fail("reading the signing key " + path);
  // Wrapped before the EC check, so the key is freed when that check throws.
  SigningKey loaded(key);
  if (!EVP_PKEY_is_a(key, "EC")) throw std::runtime_error("kernelsim: " + path + " is not an EC key");
  return loaded;
}

SigningKey SigningKey::load_or_create(const std::string &path) {
  // Existence alone decides: a file that is present but unreadable, or not an EC key, throws
  // rather than being replaced.
  if (access(path.c_str(), F_OK) == 0) return load(path);
  SigningKey created = generate();
  const std::string pem = created.private_pem();
  write_file_atomically(path, std::span(reinterpret_cast<const uint8_t *>(pem.data()), pem.size()), 0600);
  return created;
}

Bytes SigningKey::sign_digest(const Digest &digest) const {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // The signature md only fixes the digest length; nothing is hashed again.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), sha256_md()) != 1) {
    fail("preparing to sign");
  }
  size_t size = 0;
  // The first call, with a null buffer, only reports the largest signature size.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) != 1) fail("signing");
  Bytes signature(size);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) != 1) fail("signing");
  // A DER signature can be shorter than that bound, so the buffer is trimmed to the size the
  // second call reports.
  signature.resize(size);
  return signature;
}

std::string SigningKey::public_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) fail("writing the public key");
  return drain(bio.get());
}

std::string SigningKey::private_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("writing the private key");
  }
  return drain(bio.get());
}

}  // namespace kernelsim
