/* Debug trace: named flags (a tree below a root flag) switch groups of log
 * lines on and off; one trace buffer receives the lines.
 *
 * Flags are off until the setting file TOLVA_DT_FLAGS_FILE names them: one
 * name a line, "#" starts a comment; a listed flag switches on itself and
 * every flag below it, "all" switches on every flag. The setting is read when
 * a flag is initialised. The lines of a buffer named N go to
 * TOLVA_DT_LOG_DIR "/N.trace" as "<time> <pid> <flag> <text>"; a file that
 * grows past the buffer's size is moved to N.trace.1. */
#ifndef TOLVA_DT_H
#define TOLVA_DT_H

#include <stdint.h>

#include "tolva/platform_export.h"

#define TOLVA_DT_FLAGS_FILE "/etc/tolva/debug/flags"
#define TOLVA_DT_LOG_DIR "/var/log/tolva"

TOLVA_BEGIN_DECLS

/* Handles are opaque 8-byte values; 0 means none. */
TOLVA_EXPORT uint32_t xos_dt_buffer_init(uint64_t *buffer, const char *name, uint32_t flags, uint32_t size);
TOLVA_EXPORT uint32_t xos_dt_buffer_close(uint64_t *buffer);
TOLVA_EXPORT uint32_t xos_dt_flag_init(uint64_t *flag, const char *name, uint64_t parent, uint32_t flags,
                                       uint32_t reserved);
TOLVA_EXPORT uint32_t xos_dt_flag_destroy(uint64_t *flag);

/* Writes one line when `flag` is switched on and `buffer` is open. The
 * caller owns `*site_cache` (one per call site, initialised to -1), where
 * the decision for the site is remembered: a switched-off site costs one
 * comparison after its first call. Returns 1 when the line was written. */
TOLVA_EXPORT int _xos_dt_log_filter_adv(uint64_t flag, uint64_t buffer, int a1, int a2, int a3, int a4,
                                        int32_t *site_cache, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

TOLVA_END_DECLS

#endif
