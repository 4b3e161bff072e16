/* Syslog message catalogue of the library (facility "MGBL", component
 * "attestation_agent"). Each message NAME has a read-only message record
 * zef_msg_rec_attestation_agent_NAME, a writable rate-limit record
 * zef_msg_limit_attestation_agent_NAME, and an accessor for each. Ids are
 * consecutive from 0x1ca00000 in catalogue order. */
#ifndef IMACACHE_MESSAGES_H
#define IMACACHE_MESSAGES_H

#include "imacache/export.h"
#include "tolva/zef.h"

/* Ids follow entry position. For example, init (index 9) is 0x1ca00009 and init_error is
   0x1ca0000a. Inserting an entry anywhere but at the end shifts the id of every entry after it. */
#define IMACACHE_MESSAGE_ID_BASE 0x1ca00000u

/* X(name, mnemonic, severity, format), in catalogue order. */
#define IMACACHE_MESSAGE_CATALOGUE(X)                                                                    \
  X(event_log_not_found, "EVENT_LOG_NOT_FOUND", 3, "Event log file failed to open: %s")                 \
  X(ima_block_sign_validation_failed, "IMA_BLOCK_SIGN_VALIDATION_FAILED", 2,                            \
    "Runtime integrity sign validation failed. Run time integrity of the system cannot be determined.")  \
  X(ima_disk_cache_full, "IMA_DISK_CACHE_FULL", 2,                                                       \
    "Not enough space. Consider freeing disk space. Disk Cache block cannot be allocated : %s")          \
  X(ima_disk_corrupt_block, "IMA_DISK_CORRUPT_BLOCK", 2,                                                 \
    "Runtime integrity measurement is corrupt. Run time integrity of the system cannot be determined : %s") \
  X(ima_disk_corrupt_chunk, "IMA_DISK_CORRUPT_CHUNK", 2,                                                 \
    "Runtime integrity measurement is corrupt. Run time integrity of the system cannot be determined. "  \
    "Corrupted events: %s")                                                                              \
  X(ima_disk_lost_block, "IMA_DISK_LOST_BLOCK", 3,                                                       \
    "IMA disk block is missing. Run time integrity of the system cannot be determined : %s")            \
  X(ima_kernel_drain_fail, "IMA_KERNEL_DRAIN_FAIL", 6, "%d IMA kernel blocks failed to drain")          \
  X(ima_kernel_drain_success, "IMA_KERNEL_DRAIN_SUCCESS", 6, "%d IMA kernel blocks drained")            \
  X(ima_unexpected_block_found, "IMA_UNEXPECTED_BLOCK_FOUND", 6, "Unexpected IMA kernel blocks found: %d - %d") \
  X(init, "INIT", 3, "Initialization failed: %s")                                                        \
  X(init_error, "INIT_ERROR", 3, "%s: %s")

/* Each catalogue entry expands to four declarations, so 11 entries give 44. This expansion ignores
   the mnemonic, severity and format, which are left for other expansions of the same catalogue.
   The macro is undefined afterwards so a later X of that name can be defined. */
IMACACHE_BEGIN_DECLS

#define IMACACHE_DECLARE_MESSAGE(name, mnemonic, severity, format)                       \
  IMACACHE_EXPORT extern const zef_msg_rec zef_msg_rec_attestation_agent_##name;        \
  IMACACHE_EXPORT extern zef_msg_limit zef_msg_limit_attestation_agent_##name;          \
  IMACACHE_EXPORT const zef_msg_rec *zef_msg_rec_attestation_agent_##name##_getfn(void); \
  IMACACHE_EXPORT zef_msg_limit *zef_msg_limit_attestation_agent_##name##_getfn(void);
IMACACHE_MESSAGE_CATALOGUE(IMACACHE_DECLARE_MESSAGE)
#undef IMACACHE_DECLARE_MESSAGE

IMACACHE_END_DECLS

#endif
