/* The software security chip behind tolva/qom.h: where it keeps its state,
 * and the controls that tests and tools use to set it up. A hardware chip
 * has none of these; agent code never calls them.
 *
 * Storage:
 *   QOM_SIM_KEY_DIR/<name>.pem   public key <name>, PEM (SubjectPublicKeyInfo).
 *                                The chip is present when this directory exists.
 *   QOM_SIM_CREDENTIAL_FILE      the one credential the chip accepts, mode 0600:
 *                                the user name on the first line, the password on
 *                                the second, each ended by "\n" (the last "\n" may
 *                                be missing); nothing else. User at most 63 bytes,
 *                                password at most 255, neither with NUL.
 *   QOM_SIM_GENERATION_FILE      the chip's reset counter, decimal; missing means 0.
 *                                A login remembers it; a reset increments it, which
 *                                expires every login made before. */
#ifndef TOLVA_QOM_SIM_H
#define TOLVA_QOM_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "tolva/platform_export.h"

#define QOM_SIM_KEY_DIR "/etc/tolva/qom/keys"
#define QOM_SIM_CREDENTIAL_FILE "/etc/tolva/qom/credential"
#define QOM_SIM_GENERATION_FILE "/run/tolva/qom/generation"

TOLVA_BEGIN_DECLS

/* Installs (or replaces) the public key `name` from `pem` (a PEM public key
 * of `pem_len` bytes), creating the key store and so making the chip present.
 * The key must be an EC P-256 key. Returns QOM_STATUS_OK or a status. */
TOLVA_EXPORT uint32_t qom_sim_install_key(const char *name, const char *pem, size_t pem_len);

/* Sets the credential the chip accepts (written with mode 0600). */
TOLVA_EXPORT uint32_t qom_sim_set_credential(const char *user, const char *password);

/* Resets the chip: every application login made before answers
 * QOM_STATUS_LOGIN_EXPIRED from now on, in every process. */
TOLVA_EXPORT uint32_t qom_sim_reset_chip(void);

TOLVA_END_DECLS

#endif
