/* zq: the platform's SHA-256, input and output wrappers, and bounded string
 * copy.
 *
 * SHA-256 (FIPS 180-4) runs in a caller-owned 112-byte context:
 *   zq_SHA256_CTX ctx;
 *   zq_SHA256_Init(&ctx); zq_SHA256_Update(&ctx, data, n); ...;
 *   zq_SHA256_Final(digest, &ctx);
 * Each call returns 1 on success and 0 on a bad argument (OpenSSL style).
 * A context is used by one thread at a time; Final leaves it cleared, and
 * it must be initialised again before further use.
 *
 * The I/O wrappers behave as the POSIX call they are named after, with one
 * difference: zq_read and zq_write repeat a call that a signal interrupted
 * before any byte moved (EINTR), as SA_RESTART would. A partial transfer is
 * returned as it is; the caller decides whether to go on. zq_close never
 * repeats close(2): on Linux the descriptor is released even when close
 * reports EINTR, and a second close could hit a descriptor reused by
 * another thread. */
#ifndef TOLVA_ZQ_H
#define TOLVA_ZQ_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "tolva/platform_export.h"

#define ZQ_SHA256_DIGEST_LENGTH 32
#define ZQ_SHA256_CTX_SIZE 112

/* Opaque SHA-256 state. */
typedef struct zq_SHA256_CTX {
  uint64_t opaque[ZQ_SHA256_CTX_SIZE / 8];
} zq_SHA256_CTX;

#ifdef __cplusplus
static_assert(sizeof(zq_SHA256_CTX) == ZQ_SHA256_CTX_SIZE, "SHA-256 context is 112 bytes");
#else
_Static_assert(sizeof(zq_SHA256_CTX) == ZQ_SHA256_CTX_SIZE, "SHA-256 context is 112 bytes");
#endif

/* C11 Annex K types, unless the C library provides them. */
#ifndef __STDC_LIB_EXT1__
typedef size_t rsize_t;
typedef int errno_t;
#endif
#ifndef RSIZE_MAX
#define RSIZE_MAX (SIZE_MAX >> 1)
#endif

TOLVA_BEGIN_DECLS

TOLVA_EXPORT int zq_SHA256_Init(zq_SHA256_CTX *ctx);
/* `data` may be null when `len` is 0. */
TOLVA_EXPORT int zq_SHA256_Update(zq_SHA256_CTX *ctx, const void *data, size_t len);
/* Writes ZQ_SHA256_DIGEST_LENGTH bytes to `md`. */
TOLVA_EXPORT int zq_SHA256_Final(unsigned char *md, zq_SHA256_CTX *ctx);

/* read(2), write(2), close(2): byte count (or 0) on success, -1 with errno
 * set on failure. */
TOLVA_EXPORT ssize_t zq_read(int fd, void *buf, size_t count);
TOLVA_EXPORT ssize_t zq_write(int fd, const void *buf, size_t count);
TOLVA_EXPORT int zq_close(int fd);

/* shm_open(3): a descriptor, or -1 with errno set. */
TOLVA_EXPORT int _shm_open(const char *name, int oflag, mode_t mode);
/* mmap(2): the mapping, or MAP_FAILED with errno set. */
TOLVA_EXPORT void *zqos_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);

/* C11 Annex K strncpy_s: copies at most `count` characters of `src`,
 * stopping at its terminator, into `dest` of `destsz` bytes, and always
 * terminates `dest`. Returns 0, or nonzero when the call breaks a
 * constraint: `dest` or `src` null; `destsz` 0 or above RSIZE_MAX; `count`
 * above RSIZE_MAX; the copy not fitting (`count` >= `destsz` and `src` at
 * least `destsz` characters long); `src` and `dest` overlapping. Then
 * dest[0] is set to 0 when `dest` is usable (non-null, `destsz` from 1 to
 * RSIZE_MAX), and nothing else is written. There is no constraint handler:
 * the result is the report. */
TOLVA_EXPORT errno_t strncpy_s(char *dest, rsize_t destsz, const char *src, rsize_t count);

TOLVA_END_DECLS

#endif
