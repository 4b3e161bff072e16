/*
 * Checks that an installed build links: diagnostics start and stop, then one message mnemonic
 * prints.
 */
#include <stdio.h>

#include "imacache/diag.h"
#include "imacache/messages.h"

int main(void) {
  if (attest_dbg_init() != 0) return 1;
  attest_dbg_deinit();
  printf("consumer ok: %s\n", zef_msg_rec_attestation_agent_init_getfn()->mnemonic);
  return 0;
}
