/* Platform status codes. 0 is success; every other status is a 32-bit code
 * that cerr_strerror() turns into text. A status built with CERR_ERRNO()
 * carries an errno value in its low 16 bits. */
#ifndef TOLVA_CERR_H
#define TOLVA_CERR_H

#include <stdint.h>

#include "tolva/platform_export.h"

#define CERR_OK 0u
#define CERR_ERRNO_BASE 0x80810000u
#define CERR_ERRNO(e) (CERR_ERRNO_BASE | ((uint32_t)(e) & 0xFFFFu))
#define CERR_INVALID_ARGUMENT 0x80820001u
#define CERR_NO_MEMORY 0x80820002u
#define CERR_NOT_FOUND 0x80820003u
#define CERR_EXISTS 0x80820004u
#define CERR_TYPE_MISMATCH 0x80820005u
#define CERR_DB_ERROR 0x80820006u
#define CERR_DB_UNAVAILABLE 0x8081C200u /* the system database cannot be used */
#define CERR_DB_BUSY 0x8081C201u        /* still locked by other writers after every retry */
#define CERR_DB_CORRUPT 0x8081C202u     /* a stored item or the database file is damaged */

TOLVA_BEGIN_DECLS

/* Text of a status; never null. The text of an unknown code is formatted
 * into a per-thread buffer that the next call may overwrite. */
TOLVA_EXPORT const char *cerr_strerror(uint32_t status);

TOLVA_END_DECLS

#endif
