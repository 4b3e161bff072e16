/* Reading events back: a read is a cursor owned by the caller (block,
 * offset, descriptor; closed: 0, 0, -1) that moves chunk by chunk, 1000
 * events at a time. Each decoded chunk lands in the caller's record, whose
 * contents the caller releases with tidl_IMACacheChunk_free_ext(record,
 * free, 0, 0) before the next step. */
#ifndef IMACACHE_READER_H
#define IMACACHE_READER_H

#include <stdint.h>

#include "imacache/export.h"
#include "tolva/chunk_codec.h"
#include "tolva/qom.h"

IMACACHE_BEGIN_DECLS

/* Drains new kernel blocks, then opens a read at the chunk holding `event`
 * and decodes it into `record` (verified when signing is on). 1 read open,
 * -1 failure. */
IMACACHE_EXPORT int at_ima_cache_read_start(uint64_t event, IMACacheChunk *record, uint8_t *block, uint32_t *offset,
                                            int32_t *fd, qom_login *login);
/* Decodes the next chunk: 1 done, 0 nothing more even after draining, -1
 * failure, another value: the drain job's failure. */
IMACACHE_EXPORT int at_ima_cache_read_next(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd,
                                           qom_login *login);
/* Closes a read; safe after any result. */
IMACACHE_EXPORT void at_ima_cache_read_done(uint8_t *block, uint32_t *offset, int32_t *fd);
/* Whether the chunk most recently handed back in the calling thread by
 * at_ima_cache_read_start or at_ima_cache_read_next holds what the kernel
 * signed. The readers return 1 for a decoded chunk whatever its signature
 * gives; a caller that relies on the events asks here after each 1:
 *    1  verified: the signature, the block's form and its number
 *    0  not checked: signing is off, or no chunk was handed back since
 *       at_ima_cache_read_done (which sets 0)
 *   -1  verification failed: a bad signature, bytes not in the kernel's
 *       packed form, or a block signed for another place
 *   -2  could not be verified: the chip kept asking for a new login, a login
 *       failed, or memory ran out
 * -1 and -2 are also raised as IMA_BLOCK_SIGN_VALIDATION_FAILED. A call that
 * hands back no chunk leaves the value as it was. */
IMACACHE_EXPORT int32_t at_ima_cache_read_verification(void);
/* First event of the cache block holding `event` (or the last recorded
 * event when `event` lies at or beyond it) into `*result`. `unused` must
 * not be null and is never written. 1, or -1. */
IMACACHE_EXPORT int at_ima_cache_get_nearest_ima_file_offset(uint64_t event, uint64_t *result, void *unused);
/* Positions a cursor on the chunk record holding `event`: 1, or -1. */
IMACACHE_EXPORT int at_ima_cache_find_block(uint64_t event, uint8_t *block, uint32_t *offset, int32_t *fd);

IMACACHE_END_DECLS

#endif
