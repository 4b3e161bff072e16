// check_signing_enable: whether the kernel signs its blocks, as it says in
// "sign_enabled"; readers verify signatures only while it does.
#include <cstdio>

#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/oper.h"
#include "kernel/kernel_block.h"

extern "C" {

int32_t signing_enabled = 0;

void check_signing_enable(void) {
  imacache::c_call(__func__, [&] {
    static constexpr const char *kSignEnabled = "/sys/kernel/security/tolva_ima/sign_enabled";
    imacache::UniqueFile file(std::fopen(kSignEnabled, "re"));
    if (!file) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "check_signing_enable", "%s: File not found", kSignEnabled);
      return;
    }
    int value = 0;
    const int scanned = std::fscanf(file.get(), "%d", &value);
    if (scanned == 0) {
      (void)update_sign_validity_status(0);
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "check_signing_enable", "Error reading file:%s", kSignEnabled);
    } else {
      // An empty file (end of input) counts as 0: not signing.
      signing_enabled = scanned == 1 ? value : 0;
    }
    if (signing_enabled != 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "check_signing_enable", "IMA Block signing is enabled");
    } else if (check_lc_running_as_container() != 1) {
      (void)update_sign_validity_status(0);
    }
  });
}

}  // extern "C"
