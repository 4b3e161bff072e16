// The library's debug flags, trace buffer and light trace, and their set-up.
#include "diag/c_boundary.h"
#include "imacache/diag.h"

#include "diag/log.h"
#include "tolva/cerr.h"

extern "C" {

// Each handle stays 0 until attest_dbg_init passes its address to xos_dt_flag_init.
uint64_t attest_dbg_flag_root = 0;
uint64_t attest_dbg_flag_api = 0;
uint64_t attest_dbg_flag_cli = 0;
uint64_t attest_dbg_flag_agent = 0;
uint64_t attest_dbg_flag_app = 0;
uint64_t attest_dbg_flag_ipc = 0;
uint64_t attest_dbg_flag_sign = 0;
uint64_t attest_dbg_flag_cache_lib = 0;
uint64_t attest_trc_buf = 0;
uint64_t attestation_agent_ltrace = 0;

// Entry 0 must stay the root: attest_dbg_init hands the root's handle as parent to every later
// entry.
attest_dbg_flag_entry attest_dbg_flags[ATTEST_DBG_FLAG_COUNT] = {
    {&attest_dbg_flag_root, "attest"}, {&attest_dbg_flag_api, "api"},   {&attest_dbg_flag_cli, "cli"},
    {&attest_dbg_flag_agent, "agent"}, {&attest_dbg_flag_app, "app"},   {&attest_dbg_flag_ipc, "ipc"},
    {&attest_dbg_flag_sign, "sign"},   {&attest_dbg_flag_cache_lib, "cache-lib"},
};

int attest_dbg_init(void) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    // The trace buffer is made first; if it fails, its rc is returned before any flag exists.
    uint32_t rc = xos_dt_buffer_init(&attest_trc_buf, "attestation", 0, 1048576);
    if (rc != 0) {
      IMA_RAISE(init, "trace buffer");
      return static_cast<int>(rc);
    }
    for (int i = 0; i < ATTEST_DBG_FLAG_COUNT; ++i) {
      attest_dbg_flag_entry &entry = attest_dbg_flags[i];
      // The root gets parent 0, and each later flag takes the root handle that the first pass has
      // already set.
      const uint64_t parent = i == 0 ? 0 : attest_dbg_flag_root;
      rc = xos_dt_flag_init(entry.handle, entry.name, parent, 0, 0);
      // The loop stops at the first failing flag; flags made before it are not destroyed here.
      if (rc != 0) {
        IMA_LOG_AS(attest_dbg_flag_api, "attest_dbg_init", "failed to init %s debug flag, rc=%d: %s", entry.name,
                   static_cast<int>(rc), cerr_strerror(rc));
        return static_cast<int>(rc);
      }
    }
    return 0;
  });
}

void attest_dbg_deinit(void) {
  imacache::c_call(__func__, [&] {
    // Flags go in reverse order, so the root goes after its children; a failure is only logged and
    // the rest are still destroyed.
    for (int i = ATTEST_DBG_FLAG_COUNT - 1; i >= 0; --i) {
      attest_dbg_flag_entry &entry = attest_dbg_flags[i];
      const uint32_t rc = xos_dt_flag_destroy(entry.handle);
      if (rc != 0) {
        IMA_LOG_AS(attest_dbg_flag_api, "attest_dbg_deinit", "failed to destroy %s debug flag, rc=%d: %s",
                   entry.name, static_cast<int>(rc), cerr_strerror(rc));
      }
    }
    // The trace buffer closes only after every flag, since the flags were made on it.
    const uint32_t rc = xos_dt_buffer_close(&attest_trc_buf);
    if (rc != 0) {
      IMA_LOG_AS(attest_dbg_flag_api, "attest_dbg_deinit", "failed to close trace buffer, rc=%d: %s",
                 static_cast<int>(rc), cerr_strerror(rc));
    }
  });
}

void attestation_agent_ltrace_init(void) {
  imacache::c_call(__func__, [&] {
    const uint32_t rc =
        ltrace_init2("attestation_agent/attestation_agent_lt", 0, 0, 2048, 262144, 0, &attestation_agent_ltrace);
    // The catalogue message carries the error text of rc.
    if (rc != 0) IMA_RAISE(init_error, "Failed to register attestation agent trace", cerr_strerror(rc));
  });
}

void attestation_agent_ltrace_close(void) {
  imacache::c_call(__func__, [&] {
    // The handle is reset to 0, so a second close does nothing.
    if (attestation_agent_ltrace != 0) {
      ltrace_close(attestation_agent_ltrace);
      attestation_agent_ltrace = 0;
    }
  });
}

}  // extern "C"
