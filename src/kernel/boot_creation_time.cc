// get_boot_agg_creation_time: the creation time of kernel block 0, which
// names the boot's cache directory.
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "kernel/kernel_block.h"

using namespace imacache;

// Three kinds of result: UINT64_MAX when kernel block 0 does not exist, 0 when it exists but
// cannot be opened, read or unpacked or carries no creation time, else its creation time in
// seconds.
extern "C" uint64_t get_boot_agg_creation_time(void) {
  return imacache::c_call(__func__, uint64_t{0}, [&]() -> uint64_t {
    const KernelBlockPath path = kernel_block_path(0);
    if (!kernel_block_exists(path)) return UINT64_MAX;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "get_boot_agg_creation_time", "Found kernel block 0");

    // The "e" in the mode sets close-on-exec, so the descriptor is not inherited by child
    // processes.
    UniqueFile file(std::fopen(path.text, "rbe"));
    if (!file) {
      raise_block_not_opened();
      return 0;
    }
    const BlockBytes bytes = read_block_file(file.get(), ReadStyle::creation_time, "get_boot_agg_creation_time");
    if (bytes.status != ReadStatus::ok) return 0;

    // A null message means the bytes read did not unpack to a signed block.
    const UniqueSignedBlock message = unpack_signed_block(bytes.bytes());
    if (!message) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "get_boot_agg_creation_time", "unpacking of kernel block 0 failed");
      return 0;
    }
    // A block 0 without a creation time cannot name the directory: a read failure.
    if (message->block == nullptr || message->block->creation_time == nullptr ||
        !message->block->creation_time->has_seconds) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "get_boot_agg_creation_time", "kernel block 0 carries no creation time");
      return 0;
    }
    return message->block->creation_time->seconds;
  });
}
