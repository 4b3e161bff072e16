/* Calls the zq interface from C. */
#include <string.h>

#include "tolva/zq.h"

/* Returns 1 only if Init, Update and Final all return 1; the && chain stops at the first step that
   does not. */
int zq_c_sha256(const char *text, unsigned char digest[ZQ_SHA256_DIGEST_LENGTH]) {
  zq_SHA256_CTX ctx;
  memset(&ctx, 0, sizeof ctx);
  return zq_SHA256_Init(&ctx) == 1 && zq_SHA256_Update(&ctx, text, strlen(text)) == 1 &&
         zq_SHA256_Final(digest, &ctx) == 1;
}

/* Returns the result of strncpy_s unchanged. */
int zq_c_copy(char *dest, rsize_t destsz, const char *src, rsize_t count) {
  errno_t err = strncpy_s(dest, destsz, src, count);
  return err;
}
