/* Light trace: compact records of numbered trace points.
 *
 * A point's 64-bit code holds the point number in its low 32 bits; bits 40
 * to 47 give the number of arguments and bits 32 to 39 a mask of the
 * arguments that are strings (bit i: argument i), the others being ints.
 * So 0x10100000030 is point 48 with one string, 0x2020000002f point 47 with
 * an int and a string. The points of a trace named N are appended to
 * TOLVA_LTRACE_DIR "/N" as "<time> <pid> <point> <args>". */
#ifndef TOLVA_LTRACE_H
#define TOLVA_LTRACE_H

#include <stdint.h>

#include "tolva/platform_export.h"

#define TOLVA_LTRACE_DIR "/var/log/tolva/ltrace"

TOLVA_BEGIN_DECLS

TOLVA_EXPORT uint32_t ltrace_init2(const char *name, uint32_t flags, uint32_t reserved, uint32_t entries,
                                   uint32_t size, uint32_t options, uint64_t *handle);
TOLVA_EXPORT void _lstrace(uint64_t handle, uint64_t code, ...);
TOLVA_EXPORT uint32_t ltrace_close(uint64_t handle);

TOLVA_END_DECLS

#endif
