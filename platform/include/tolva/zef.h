/* Syslog messages: a message record describes one message of a component,
 * a rate-limit record keeps the per-message send budget.
 *
 * Message record, 72 bytes:
 *   0  u64  reserved (0)          40  ptr  mnemonic
 *   8  ptr  printf format         48  u16  reserved (0)
 *   16 ptr  rate-limit record     50  u16  severity (syslog level)
 *   24 ptr  component name        52  u8[12] reserved (0)
 *   32 ptr  facility name         64  u32  message id, 68 u32 reserved (0)
 * Rate-limit record, 32 bytes: u32 messages allowed per minute, then state
 * that zef_errmsg keeps (zero at load time). */
#ifndef TOLVA_ZEF_H
#define TOLVA_ZEF_H

#include <stdint.h>

#include "tolva/platform_export.h"

typedef struct zef_msg_limit {
  uint32_t per_minute;
  uint32_t sent;          /* messages sent in the current window */
  uint64_t window_start;  /* seconds, CLOCK_MONOTONIC */
  uint32_t suppressed;    /* dropped in the current window */
  uint8_t reserved[12];
} zef_msg_limit;

typedef struct zef_msg_rec {
  uint64_t reserved0;
  const char *format;
  zef_msg_limit *limit;
  const char *component;
  const char *facility;
  const char *mnemonic;
  uint16_t reserved1;
  uint16_t severity;
  uint8_t reserved2[12];
  uint32_t id;
  uint32_t reserved3;
} zef_msg_rec;

#ifdef __cplusplus
static_assert(sizeof(zef_msg_limit) == 32, "rate-limit record is 32 bytes");
static_assert(sizeof(zef_msg_rec) == 72, "message record is 72 bytes");
#else
_Static_assert(sizeof(zef_msg_limit) == 32, "rate-limit record is 32 bytes");
_Static_assert(sizeof(zef_msg_rec) == 72, "message record is 72 bytes");
#endif

TOLVA_BEGIN_DECLS

/* Sends "<facility>-<severity>-<mnemonic>: <formatted text>" to syslog(3)
 * at `severity`, unless the record's rate limit for this minute is spent.
 * Returns 0 when sent, 1 when rate-limited, another status on bad input. */
TOLVA_EXPORT uint32_t zef_errmsg(const zef_msg_rec *record, int severity, ...);

TOLVA_END_DECLS

#endif
