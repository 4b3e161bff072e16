/* The node a C client reads from in the verification test: the simulated
 * kernel (C++) behind a few C calls. */
#ifndef CAPI_VERIFICATION_FIXTURE_H
#define CAPI_VERIFICATION_FIXTURE_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the next kernel block carries. */
enum fixture_block {
  FIXTURE_SOUND,
  FIXTURE_BAD_SIGNATURE,
  FIXTURE_NOT_CANONICAL, /* the signed block, in bytes not of the kernel's form */
  FIXTURE_WRONG_NUMBER   /* signed, but for the next block's place */
};

/* Boots the kernel simulator with signing on and installs the library's
 * chip credentials. 0, or -1 with the reason on stderr. */
int fixture_boot(void);
/* Seals the next kernel block. 0 or -1. */
int fixture_publish(enum fixture_block kind);

#ifdef __cplusplus
}
#endif

#endif
