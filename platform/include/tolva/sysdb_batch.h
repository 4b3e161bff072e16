/* A batch on a system database handle: the item operations between
 * sysdb_batch_begin and sysdb_batch_end share one transaction, so a list of
 * items costs one commit. Each operation returns what it would alone; one
 * that fails changes nothing and the others keep their effect. The handle
 * must not be released inside a batch. Not part of the system database's
 * interface on a node: callers take these as weak symbols and do without
 * them where the platform lacks them. */
#ifndef TOLVA_SYSDB_BATCH_H
#define TOLVA_SYSDB_BATCH_H

#include <stdint.h>

#include "tolva/platform_export.h"
#include "tolva/sysdb.h"

TOLVA_BEGIN_DECLS

/* Opens a batch, taking the database's write lock (waiting for it as a
 * write would). A status other than 0 leaves no batch open: every
 * operation is then its own transaction. */
TOLVA_EXPORT uint32_t sysdb_batch_begin(sysdb_handle_t h);

/* Commits what the batch's operations did; 0 when there was no batch. */
TOLVA_EXPORT uint32_t sysdb_batch_end(sysdb_handle_t h);

TOLVA_END_DECLS

#endif
