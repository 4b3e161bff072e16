// The crontab reader over a fuzzed crontab file.
#include "fuzz_env.h"
#include "imacache/kernel.h"

namespace {
constexpr const char *kCrontab = "/etc/cron.d/attestation_ima.crontab";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  imafuzz::require_sandbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  imafuzz::write_bytes(kCrontab, {data, size});
  // The period comes from at most two fields of four characters each.
  if (get_periodicity_from_cron_file() > 9999u * 60u) __builtin_trap();
  return 0;
}
