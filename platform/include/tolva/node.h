/* Node information: the node's name, its kind and how it is virtualised,
 * from the settings under TOLVA_NODE_SETTINGS_DIR. Each setting is the first
 * line of its file, with surrounding white space removed; an empty first line
 * counts as no setting. Settings are read at every call. */
#ifndef TOLVA_NODE_H
#define TOLVA_NODE_H

#include <stddef.h>
#include <stdint.h>

#include "tolva/platform_export.h"

#define TOLVA_NODE_SETTINGS_DIR "/etc/tolva/platform"

/* Results of platform_get_type(). */
#define PLATFORM_TYPE_UNKNOWN 0 /* no readable node_type setting */
#define PLATFORM_TYPE_OTHER 1   /* node_type names a kind other than "LC" */
#define PLATFORM_TYPE_LC 2      /* node_type is "LC": a line card */

TOLVA_BEGIN_DECLS

/* Copies the node's name, NUL-terminated, into `buf` of `size` bytes: the
 * node_name setting, or the host name when there is no such setting.
 * Returns 0, or a cerr status: CERR_INVALID_ARGUMENT for a null or empty
 * buffer, CERR_ERRNO(ENAMETOOLONG) when the name and its NUL do not fit,
 * CERR_NOT_FOUND when the host name is empty, an errno status when the
 * setting cannot be read. On failure `buf` holds "" (when size > 0). */
TOLVA_EXPORT uint32_t platform_get_node_name(char *buf, size_t size);

/* The node's kind: PLATFORM_TYPE_LC, _OTHER or _UNKNOWN (node_type). */
TOLVA_EXPORT int platform_get_type(void);

/* The virt_method setting (for example "lxc"), or null when there is none
 * or it cannot be read.
 * The string stays valid for the life of the process. */
TOLVA_EXPORT const char *platform_get_virt_method(void);

TOLVA_END_DECLS

#endif
