/* A minimal attestation agent: reads the node's IMA events back from the
 * cache, from an event given on the command line (default 1), and prints
 * one line per chunk with its first file. Build against the installed
 * library:
 *
 *   cc agent.c $(pkg-config --cflags --libs imacache) -o agent
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "imacache/cache.h"
#include "imacache/diag.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "tolva/tolva_ima.pb-c.h"

static void print_chunk(const IMACacheChunk *chunk) {
  TolvaIma__ImaSignedBlock *message =
      tolva_ima__ima_signed_block__unpack(NULL, chunk->block_data.len, chunk->block_data.data);
  if (message == NULL || message->block == NULL || message->block->n_records == 0) {
    printf("chunk at event %lld: not a kernel block\n", (long long)chunk->start_event);
  } else {
    const TolvaIma__ImaRecord *first = message->block->records[0];
    printf("events %lld-%lld (kernel block %d): first file %s\n", (long long)chunk->start_event,
           (long long)chunk->start_event + (long long)message->block->n_records - 1, message->block->block_number,
           first->file_name != NULL ? first->file_name : "?");
  }
  tolva_ima__ima_signed_block__free_unpacked(message, NULL);
}

int main(int argc, char **argv) {
  const uint64_t from = argc > 1 ? strtoull(argv[1], NULL, 10) : 1;
  attest_dbg_init();
  attestation_agent_ltrace_init();
  int status = 1;
  if (at_ima_cache_lib_init() != 1) {
    fprintf(stderr, "agent: the IMA cache library could not be started\n");
  } else {
    qom_login login = {0};
    check_signing_enable();
    if (signing_enabled != 0 && attestation_agent_qomc_app_login_internal(&login) != 0) {
      fprintf(stderr, "agent: security chip login failed\n");
    }
    IMACacheChunk chunk = {0};
    uint8_t block = 0;
    uint32_t offset = 0;
    int32_t fd = -1;
    unsigned chunks = 0;
    /* Start drains new kernel blocks first; each step verifies the chunk's
     * signature when the kernel signs, and hands the events back whatever
     * that gave: the agent asks before it trusts them. */
    if (at_ima_cache_read_start(from, &chunk, &block, &offset, &fd, &login) == 1) {
      do {
        const int32_t verified = at_ima_cache_read_verification();
        if (signing_enabled != 0 && verified != 1) {
          printf("chunk at event %lld: not verified (%d), not to be trusted\n", (long long)chunk.start_event,
                 (int)verified);
        }
        print_chunk(&chunk);
        ++chunks;
        tidl_IMACacheChunk_free_ext(&chunk, free, 0, NULL);
      } while (at_ima_cache_read_next(&chunk, &block, &offset, &fd, &login) == 1);
    }
    tidl_IMACacheChunk_free_ext(&chunk, free, 0, NULL);
    at_ima_cache_read_done(&block, &offset, &fd);
    attestation_agent_qomc_app_logout(&login);
    printf("agent: read %u chunks\n", chunks);
    status = chunks > 0 ? 0 : 1;
  }
  attestation_agent_ltrace_close();
  attest_dbg_deinit();
  return status;
}
