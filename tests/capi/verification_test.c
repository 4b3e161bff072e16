/* What a C client learns of each chunk it reads, through the exported
 * interface only: verified, signing off, a bad signature, bytes not in the
 * kernel's form, a block in another block's place, a chip refusing logins. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "imacache/cache.h"
#include "imacache/diag.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "tolva/qom_sim.h"
#include "verification_fixture.h"

static int failures = 0;

#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

struct read {
  IMACacheChunk record;
  uint8_t block;
  uint32_t offset;
  int32_t fd;
};

static void release(struct read *r) {
  tidl_IMACacheChunk_free_ext(&r->record, free, 0, NULL);
  r->record = (IMACacheChunk){0};
}

static int set_signing(const char *value) {
  FILE *file = fopen("/sys/kernel/security/tolva_ima/sign_enabled", "w");
  if (file == NULL) return -1;
  fputs(value, file);
  return fclose(file);
}

int main(void) {
  struct read r = {{0}, 0, 0, -1};
  qom_login login = {0, 0};
  int kind;
  const enum fixture_block blocks[] = {FIXTURE_SOUND, FIXTURE_BAD_SIGNATURE, FIXTURE_NOT_CANONICAL,
                                       FIXTURE_WRONG_NUMBER, FIXTURE_SOUND};
  const int32_t expected[] = {1, -1, -1, -1};

  if (mkdir("/harddisk:", 0755) != 0 || fixture_boot() != 0) return 2;
  for (kind = 0; kind < 5; ++kind) {
    if (fixture_publish(blocks[kind]) != 0) return 2;
  }
  attest_dbg_init();
  attestation_agent_ltrace_init();
  CHECK(at_ima_cache_lib_init() == 1);
  CHECK(attestation_agent_qomc_app_login_internal(&login) == 0);
  CHECK(at_ima_cache_read_verification() == 0); /* nothing handed back yet */

  /* Kernel blocks 1 to 4: sound, then each way to fail verification. */
  CHECK(at_ima_cache_read_start(1, &r.record, &r.block, &r.offset, &r.fd, &login) == 1);
  for (kind = 0; kind < 4; ++kind) {
    if (kind > 0) CHECK(at_ima_cache_read_next(&r.record, &r.block, &r.offset, &r.fd, &login) == 1);
    CHECK(r.record.start_event == 1000 * kind + 1);
    CHECK(at_ima_cache_read_verification() == expected[kind]);
    release(&r);
  }
  /* Block 5 is sound, but the chip asks for a new login and refuses it. */
  CHECK(qom_sim_reset_chip() == QOM_STATUS_OK);
  CHECK(qom_sim_set_credential("Init", "not the library's") == QOM_STATUS_OK);
  CHECK(at_ima_cache_read_next(&r.record, &r.block, &r.offset, &r.fd, &login) == 1);
  CHECK(r.record.start_event == 4001);
  CHECK(at_ima_cache_read_verification() == -2);
  release(&r);
  /* The end of the data hands nothing back: the last chunk's outcome stands. */
  CHECK(at_ima_cache_read_next(&r.record, &r.block, &r.offset, &r.fd, &login) == 0);
  CHECK(at_ima_cache_read_verification() == -2);
  at_ima_cache_read_done(&r.block, &r.offset, &r.fd);
  CHECK(at_ima_cache_read_verification() == 0);

  /* Signing off: handed back unchecked. */
  CHECK(set_signing("0\n") == 0);
  CHECK(at_ima_cache_read_start(1001, &r.record, &r.block, &r.offset, &r.fd, &login) == 1);
  CHECK(r.record.start_event == 1001);
  CHECK(at_ima_cache_read_verification() == 0);
  release(&r);
  at_ima_cache_read_done(&r.block, &r.offset, &r.fd);

  attestation_agent_qomc_app_logout(&login);
  if (failures != 0) return 1;
  puts("capi verification ok");
  return 0;
}
