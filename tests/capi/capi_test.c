/* A plain C client of the shared libraries. */
#include <stdio.h>
#include <string.h>

#include "imacache/cache_lock.h"
#include "imacache/diag.h"
#include "imacache/messages.h"

/* Each check exits with its own code, 1 to 6, so a nonzero status names the first check that
   failed. Debug setup is initialised before the trace handle and torn down last. */
int main(void) {
  if (zef_msg_rec_attestation_agent_init_getfn() != &zef_msg_rec_attestation_agent_init) return 1;
  if (zef_msg_rec_attestation_agent_init_getfn()->limit != zef_msg_limit_attestation_agent_init_getfn()) return 2;
  if (strcmp(attest_dbg_flags[7].name, "cache-lib") != 0) return 3;
  if (attest_dbg_init() != 0) return 4;
  attestation_agent_ltrace_init();
  if (attestation_agent_ltrace == 0) return 5;
  attestation_agent_ltrace_close();
  if (check_and_update_cache_write_status(1) != 0) return 6; /* nothing mapped yet: not acquired */
  clear_cache_write_status();
  attest_dbg_deinit();
  puts("capi ok");
  return 0;
}
