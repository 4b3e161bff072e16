// check_signing_enable: whether the kernel signs its blocks, as it says in
// "sign_enabled"; readers verify signatures only while it does.
#include <cstdio>

#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/oper.h"
#include "kernel/kernel_block.h"

extern "C" {

int32_t signing_enabled = 0;

void check_signing_enable(void) {
  static constexpr const char *kSignEnabled = "/sys/kernel/security/tolva_ima/sign_enabled";
  imacache::UniqueFile file(std::fopen(kSignEnabled, "re"));
  if (!file) {
    IMA_LOG("%s: File not found", kSignEnabled);
    return;
  }
  int value = 0;
  const int scanned = std::fscanf(file.get(), "%d", &value);
  if (scanned == 0) {
    (void)update_sign_validity_status(0);
    IMA_LOG("Error reading file:%s", kSignEnabled);
  } else {
    // An empty file (end of input) counts as 0: not signing.
    signing_enabled = scanned == 1 ? value : 0;
  }
  if (signing_enabled != 0) {
    IMA_LOG("IMA Block signing is enabled");
  } else if (check_lc_running_as_container() != 1) {
    (void)update_sign_validity_status(0);
  }
}

}  // extern "C"
