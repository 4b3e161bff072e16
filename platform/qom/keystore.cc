// The chip's public keys: one PEM file per key name, EC P-256 only.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "common/files.h"
#include "qom/chip_store.h"
#include "tolva/qom_sim.h"

namespace tolva::qom {
namespace {

constexpr size_t kPemLimit = 64 * 1024;
constexpr size_t kNameLimit = 64;

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO *p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string key_path(std::string_view name) {
  return std::string(QOM_SIM_KEY_DIR) + "/" + std::string(name) + ".pem";
}

bool is_p256(EVP_PKEY *key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
    return false;
  }
  return std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

// A P-256 public key from PEM text, or null.
Pkey parse_p256(std::string_view pem) {
  if (pem.size() > kPemLimit) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key || !is_p256(key.get())) return nullptr;
  return key;
}

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The identity of the key file now; nullopt with `err` set when it cannot be had.
std::optional<KeyFileIdentity> identity_of(const std::string &path, int &err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  return KeyFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The key `name`, from `cache` while its file is unchanged, else read and
// parsed into it. A status other than QOM_STATUS_OK leaves the cache empty.
uint32_t cached_key(std::string_view name, KeyCache &cache, EVP_PKEY *&key) {
  const std::string path = key_path(name);
  int err = 0;
  const std::optional<KeyFileIdentity> now = identity_of(path, err);
  if (now && cache.key && cache.name == name && cache.file == *now) {
    key = cache.key.get();
    return QOM_STATUS_OK;
  }
  cache = KeyCache{};
  if (!now) return err == ENOENT ? QOM_STATUS_UNKNOWN_KEY : QOM_STATUS_BAD_KEY;
  // Identified before it is read: a file replaced in between is parsed
  // again at the next call, never kept under the new file's identity.
  std::string pem;
  err = read_file_limited(path, kPemLimit, pem);
  if (err == ENOENT) return QOM_STATUS_UNKNOWN_KEY;
  if (err != 0) return QOM_STATUS_BAD_KEY;
  Pkey parsed = parse_p256(pem);
  if (!parsed) return QOM_STATUS_BAD_KEY;
  key = parsed.get();
  cache.name = std::string(name);
  cache.file = *now;
  cache.key = std::shared_ptr<EVP_PKEY>(parsed.release(), PkeyFree());
  return QOM_STATUS_OK;
}

}  // namespace

bool KeyFileIdentity::operator==(const KeyFileIdentity &other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

bool valid_key_name(std::string_view name) {
  if (name.empty() || name.size() > kNameLimit || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

uint32_t verify_p256(std::string_view name, std::span<const uint8_t, 32> digest,
                     std::span<const uint8_t> signature, KeyCache &cache) {
  EVP_PKEY *key = nullptr;
  if (const uint32_t status = cached_key(name, cache, key); status != QOM_STATUS_OK) return status;
  if (signature.empty()) return QOM_STATUS_BAD_SIGNATURE;

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The signature md only fixes the digest length; the digest is not hashed again.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    ERR_clear_error();
    return QOM_STATUS_DEVICE_ERROR;
  }
  const int verdict = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  ERR_clear_error();  // a malformed signature leaves errors behind
  return verdict == 1 ? QOM_STATUS_OK : QOM_STATUS_BAD_SIGNATURE;
}

uint32_t store_key(std::string_view name, std::string_view pem) {
  if (!valid_key_name(name) || !parse_p256(pem)) return QOM_STATUS_INVALID_ARGUMENT;
  if (make_directories(QOM_SIM_KEY_DIR, 0755) != 0) return QOM_STATUS_DEVICE_ERROR;
  return write_file_atomically(key_path(name), pem, 0644) == 0 ? QOM_STATUS_OK : QOM_STATUS_DEVICE_ERROR;
}

}  // namespace tolva::qom
