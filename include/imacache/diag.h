/* Debug flags, the trace buffer and the light trace of the library.
 *
 * The client process calls attest_dbg_init() and
 * attestation_agent_ltrace_init() once at start, before
 * at_ima_cache_lib_init(), and the matching tear-downs at exit. Handles are
 * opaque platform values, 0 until set up; the library never sets them up
 * itself. */
#ifndef IMACACHE_DIAG_H
#define IMACACHE_DIAG_H

#include <stdint.h>

#include "imacache/export.h"

#define ATTEST_DBG_FLAG_COUNT 8
#define ATTEST_DBG_FLAG_NAME_SIZE 16

/* One entry of the flag table: the handle it fills and the flag's name. */
typedef struct attest_dbg_flag_entry {
  uint64_t *handle;
  char name[ATTEST_DBG_FLAG_NAME_SIZE];
} attest_dbg_flag_entry;

IMACACHE_BEGIN_DECLS

IMACACHE_EXPORT extern uint64_t attest_dbg_flag_root;      /* "attest", parent of the others */
IMACACHE_EXPORT extern uint64_t attest_dbg_flag_api;       /* "api": set-up and tear-down failures */
IMACACHE_EXPORT extern uint64_t attest_dbg_flag_cli;       /* "cli" */
IMACACHE_EXPORT extern uint64_t attest_dbg_flag_agent;     /* "agent" */
IMACACHE_EXPORT extern uint64_t attest_dbg_flag_app;       /* "app" */
IMACACHE_EXPORT extern uint64_t attest_dbg_flag_ipc;       /* "ipc" */
IMACACHE_EXPORT extern uint64_t attest_dbg_flag_sign;      /* "sign" */
IMACACHE_EXPORT extern uint64_t attest_dbg_flag_cache_lib; /* "cache-lib": most library lines */
IMACACHE_EXPORT extern uint64_t attest_trc_buf;            /* the trace buffer of every line */
IMACACHE_EXPORT extern uint64_t attestation_agent_ltrace;  /* the light-trace handle */

/* The flags in set-up order; index 0 is the root. */
IMACACHE_EXPORT extern attest_dbg_flag_entry attest_dbg_flags[ATTEST_DBG_FLAG_COUNT];

/* Creates the trace buffer and the eight flags. 0 on success, else the
 * platform's code; flags after a failing one stay uninitialised. */
IMACACHE_EXPORT int attest_dbg_init(void);
/* Destroys the flags (last first) and closes the trace buffer. */
IMACACHE_EXPORT void attest_dbg_deinit(void);
/* Registers the light trace; a failure is raised as a syslog message. */
IMACACHE_EXPORT void attestation_agent_ltrace_init(void);
/* Closes the light trace if it is open; safe to call twice. */
IMACACHE_EXPORT void attestation_agent_ltrace_close(void);

IMACACHE_END_DECLS

#endif
