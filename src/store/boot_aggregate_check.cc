// The first link of the kernel blocks' hash chain: kernel block 1 carries
// the digest of kernel block 0, the boot aggregate block.
#include <cstring>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"

extern "C" void validate_boot_aggregate_block_hash(void) {
  imacache::c_call(__func__, [&] {
    using namespace imacache;
    if (g_meta == nullptr) return;
    bool matches = false;
    {
      const MetaReadGuard hold;
      const auto first_link = kernel_block_hash(*g_meta, 1);
      matches = first_link && std::memcmp(first_link->data(), boot_aggregate_block_hash, kHashSize) == 0;
    }
    if (!matches) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_boot_aggregate_block_hash",
                 "ERROR: Validation of boot aggregate block failed");
      IMA_RAISE(ima_disk_corrupt_chunk, "boot aggregate Event 0");
    }
  });
}
