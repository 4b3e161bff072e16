/* Security chip client (qom): contexts, application logins and signature
 * verification with the chip's keys.
 *
 * The chip's success status is 1 (QOM_STATUS_OK) for every call. Handles are
 * opaque 64-bit ids, never pointers, and are never reused within a process,
 * so a stale handle names nothing. 0 is never a valid handle.
 *
 * An application login is bound to the chip's state at login time: once the
 * chip is reset, verification with that login answers QOM_STATUS_LOGIN_EXPIRED
 * and the caller logs in again. A handle that names no open login answers
 * QOM_STATUS_SESSION_CLOSED. Both are retryable. */
#ifndef TOLVA_QOM_H
#define TOLVA_QOM_H

#include <stdint.h>

#include "tolva/platform_export.h"

/* Statuses. */
#define QOM_STATUS_OK 0x001u
#define QOM_STATUS_SESSION_CLOSED 0x100u   /* retryable: the application handle names no open login */
#define QOM_STATUS_INVALID_ARGUMENT 0x201u /* null pointer, bad length, nonzero reserved flags, bad name */
#define QOM_STATUS_NO_DEVICE 0x202u        /* no chip, or another device value than the chip's */
#define QOM_STATUS_BAD_CONTEXT 0x203u      /* the context handle names no open context */
#define QOM_STATUS_AUTH_FAILED 0x301u      /* user or password refused */
#define QOM_STATUS_NO_CREDENTIAL 0x302u    /* the chip's credential setting is missing or malformed */
#define QOM_STATUS_UNKNOWN_KEY 0x401u      /* no key of that name */
#define QOM_STATUS_BAD_KEY 0x402u          /* the key cannot be read or is not of the scheme's kind */
#define QOM_STATUS_BAD_SCHEME 0x403u       /* unsupported signature scheme */
#define QOM_STATUS_BAD_SIGNATURE 0x404u    /* the signature is not valid for the digest */
#define QOM_STATUS_LOGIN_EXPIRED 0x501u    /* retryable: the chip was reset after the login */
#define QOM_STATUS_DEVICE_ERROR 0x601u     /* the chip's own storage or crypto failed */

/* Signature schemes of qomc_verify_digest. */
#define QOM_SCHEME_ECDSA_P256_SHA256 2u /* ECDSA on P-256 over a SHA-256 digest, DER signature */

/* Credential kinds of qom_credential. */
#define QOM_CREDENTIAL_PASSWORD 2u

typedef struct qom_login { /* the caller-owned chip login: 16 bytes */
  uint64_t context;
  uint64_t app;
} qom_login;

typedef struct qom_credential { /* the application login credential: 324 bytes */
  uint32_t kind;                /* QOM_CREDENTIAL_PASSWORD */
  char user[64];                /* NUL-terminated */
  char password[256];           /* NUL-terminated */
} qom_credential;

#ifdef __cplusplus
static_assert(sizeof(qom_login) == 16, "chip login is 16 bytes");
static_assert(__builtin_offsetof(qom_login, app) == 8, "app follows context");
static_assert(sizeof(qom_credential) == 324, "credential is 324 bytes");
static_assert(__builtin_offsetof(qom_credential, user) == 4, "user at 4");
static_assert(__builtin_offsetof(qom_credential, password) == 68, "password at 68");
#else
_Static_assert(sizeof(qom_login) == 16, "chip login is 16 bytes");
_Static_assert(__builtin_offsetof(qom_login, app) == 8, "app follows context");
_Static_assert(sizeof(qom_credential) == 324, "credential is 324 bytes");
_Static_assert(__builtin_offsetof(qom_credential, user) == 4, "user at 4");
_Static_assert(__builtin_offsetof(qom_credential, password) == 68, "password at 68");
#endif

TOLVA_BEGIN_DECLS

/* Returns 0 and fills `device` with the chip's device value when a chip is
 * present; -1 otherwise. `info` (may be null) receives 0. */
TOLVA_EXPORT int platform_get_qom_device_info(uint64_t *device, uint32_t *info);

/* Opens a context for the application `name` (1 to 63 characters); `flags`
 * is reserved and must be 0. */
TOLVA_EXPORT uint32_t qomc_init_context(uint64_t *context, const char *name, uint32_t flags);

/* Logs the application of `context` in on the chip `device` with
 * `credential`, which must match the chip's credential setting. */
TOLVA_EXPORT uint32_t qomc_app_login(uint64_t context, uint64_t device, const qom_credential *credential,
                                     uint64_t *app);

/* Verifies `signature` over `digest` with the chip's public key `key_name`
 * (letters, digits, '_', '-' and '.', not starting with '.'). `flags` is
 * reserved and must be 0. Returns QOM_STATUS_OK when the signature is valid;
 * QOM_STATUS_BAD_SIGNATURE when it is not (an empty or malformed signature
 * included). The digest is verified as given, never hashed again. */
TOLVA_EXPORT uint32_t qomc_verify_digest(uint64_t app, uint32_t flags, const char *key_name, uint32_t scheme,
                                         const uint8_t *digest, uint32_t digest_len, const uint8_t *signature,
                                         uint32_t signature_len);

/* Ends the login `*app` and sets `*app` to 0. */
TOLVA_EXPORT uint32_t qomc_app_logout(uint64_t *app);

/* Deletes the context `*context`, ending the logins still open in it, and
 * sets `*context` to 0. */
TOLVA_EXPORT uint32_t qomc_delete_context(uint64_t *context);

/* Text of a status; never null. An unknown status is formatted into a
 * per-thread buffer that the next call may overwrite. */
TOLVA_EXPORT const char *qom_status_string(uint32_t status);

TOLVA_END_DECLS

#endif
