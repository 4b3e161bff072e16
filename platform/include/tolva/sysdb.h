/* System database: typed items at slash-separated paths, shared by every
 * process of the node and kept across restarts.
 *
 * A process binds to a root (an absolute path such as "/oper/x/") and names
 * items relative to it ("nodes/a/size"); the item's full path is the root
 * followed by the relative path. Path components are never empty, "." or
 * "..". A relative path ending in "/" names the subtree below it (delete
 * only). Intermediate levels need no creating.
 *
 * Item types and the length their value must have:
 *   SYSDB_TYPE_U32     4 bytes, a host-order uint32_t
 *   SYSDB_TYPE_U64     8 bytes, a host-order uint64_t
 *   SYSDB_TYPE_STRING  strlen + 1 bytes: the string and its NUL, no NUL inside
 *
 * Storage: SQLite database TOLVA_SYSDB_PATH (directory created 0700), WAL
 * journal, table items(path TEXT PRIMARY KEY, type INTEGER NOT NULL,
 * value BLOB NOT NULL); integers are stored as little-endian bytes, strings
 * with their NUL. Every call is one atomic statement: concurrent writers in
 * several processes wait for each other (bounded) instead of failing.
 *
 * Statuses are cerr codes (tolva/cerr.h): 0 on success, CERR_INVALID_ARGUMENT
 * for a bad handle, path, type, length or flag, CERR_NOT_FOUND,
 * CERR_TYPE_MISMATCH, CERR_DB_BUSY, CERR_DB_CORRUPT, CERR_DB_UNAVAILABLE when
 * the database cannot be opened, CERR_DB_ERROR otherwise.
 *
 * A handle belongs to the process (and thread) that bound it; a forked child
 * binds its own. */
#ifndef TOLVA_SYSDB_H
#define TOLVA_SYSDB_H

#include <stdint.h>

#include "tolva/platform_export.h"

#define TOLVA_SYSDB_DIR "/var/lib/tolva/sysdb"
#define TOLVA_SYSDB_PATH TOLVA_SYSDB_DIR "/sysdb.db"

#define SYSDB_TYPE_U32 1u
#define SYSDB_TYPE_U64 2u
#define SYSDB_TYPE_STRING 3u

/* sysdb_item_set flag: create the item when it does not exist yet. Without
 * it, set only replaces an existing item (CERR_NOT_FOUND otherwise). */
#define SYSDB_SET_CREATE 1u

typedef struct sysdb_handle *sysdb_handle_t;

TOLVA_BEGIN_DECLS

/* Opens the database for items below `root`. `flags` must be 0. On success
 * *handle is set and must be released with _sysdb_unbind. */
TOLVA_EXPORT uint32_t _sysdb_bind(sysdb_handle_t *handle, const char *root, uint32_t flags);

/* Releases a handle (null is accepted and ignored). */
TOLVA_EXPORT uint32_t _sysdb_unbind(sysdb_handle_t handle);

/* Stores `length` bytes of `value` as an item of `type` at `path`, replacing
 * the value and type of an existing item. `flags`: 0 or SYSDB_SET_CREATE. */
TOLVA_EXPORT uint32_t sysdb_item_set(sysdb_handle_t h, const char *path, uint32_t type, const void *value,
                                     uint32_t length, uint32_t flags);

/* Reads the item at `path`. `flags` must be 0.
 * `type` (may be null): when *type is nonzero on input, the item must have
 * that type (CERR_TYPE_MISMATCH otherwise); on success *type is the item's
 * type. On success *value is a malloc'd copy of the value (integers in host
 * order, strings with their NUL) that the caller releases with free(), and
 * *length (may be null) its size. On failure *value is null and *length 0. */
TOLVA_EXPORT uint32_t sysdb_item_get(sysdb_handle_t h, const char *path, uint32_t *type, void **value,
                                     uint32_t *length, uint32_t flags);

/* Removes the item at `path`, or, when `path` ends in "/", every item below
 * it (and nothing that merely shares the prefix: deleting "a/" keeps "ab/c").
 * `flags` must be 0. CERR_NOT_FOUND when nothing was there to remove. */
TOLVA_EXPORT uint32_t sysdb_item_delete(sysdb_handle_t h, const char *path, uint32_t flags);

TOLVA_END_DECLS

#endif
