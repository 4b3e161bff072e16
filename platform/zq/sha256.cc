// SHA-256 through OpenSSL. The caller owns the 112-byte context; OpenSSL's
// own state is copied in and out of it around every call, so the context
// needs no allocation and nothing leaks if a computation is abandoned.
//
// The low-level SHA256_* calls are deprecated in OpenSSL 3 in favour of EVP,
// whose context lives on the heap and would not fit a caller-owned block.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tolva/zq.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

static_assert(sizeof(SHA256_CTX) <= sizeof(zq_SHA256_CTX), "OpenSSL's state fits the context");
static_assert(SHA256_DIGEST_LENGTH == ZQ_SHA256_DIGEST_LENGTH);

namespace {

SHA256_CTX load(const zq_SHA256_CTX *ctx) {
  SHA256_CTX state;
  std::memcpy(&state, ctx, sizeof state);
  return state;
}

void store(zq_SHA256_CTX *ctx, const SHA256_CTX &state) { std::memcpy(ctx, &state, sizeof state); }

}  // namespace

extern "C" int zq_SHA256_Init(zq_SHA256_CTX *ctx) {
  if (ctx == nullptr) return 0;
  std::memset(ctx, 0, sizeof *ctx);
  SHA256_CTX state;
  if (SHA256_Init(&state) != 1) return 0;
  store(ctx, state);
  return 1;
}

extern "C" int zq_SHA256_Update(zq_SHA256_CTX *ctx, const void *data, size_t len) {
  if (ctx == nullptr || (data == nullptr && len != 0)) return 0;
  if (len == 0) return 1;
  SHA256_CTX state = load(ctx);
  if (SHA256_Update(&state, data, len) != 1) return 0;
  store(ctx, state);
  return 1;
}

extern "C" int zq_SHA256_Final(unsigned char *md, zq_SHA256_CTX *ctx) {
  if (md == nullptr || ctx == nullptr) return 0;
  SHA256_CTX state = load(ctx);
  const int ok = SHA256_Final(md, &state);
  OPENSSL_cleanse(&state, sizeof state);
  OPENSSL_cleanse(ctx, sizeof *ctx);
  return ok == 1 ? 1 : 0;
}
