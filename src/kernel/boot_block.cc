// get_ima_bootaggregate_block: block 0, whose digest anchors the kernel
// blocks' hash chain (block 1's `hash` must equal it).
#include <cstring>

#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/kernel.h"
#include "kernel/special_block.h"
#include "tolva/zq.h"

using namespace imacache;

extern "C" {

uint8_t boot_aggregate_block_hash[32] = {};

uint32_t get_ima_bootaggregate_block(IMACacheChunk *chunk, qom_login *login) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    if (chunk == nullptr) return kReadFailed;
    LoadedBlock loaded;
    const uint32_t loaded_result = load_special_block(kBootAggregateBlock, 0, loaded);
    if (loaded_result != kReadOk) return loaded_result;

    // The anchor is kept whatever happens to the caller's copy below.
    uint8_t digest[ZQ_SHA256_DIGEST_LENGTH] = {};
    zq_SHA256_CTX context;
    zq_SHA256_Init(&context);
    zq_SHA256_Update(&context, loaded.bytes.buffer.get(), loaded.bytes.size);
    zq_SHA256_Final(digest, &context);
    static_assert(sizeof boot_aggregate_block_hash == sizeof digest);
    std::memcpy(boot_aggregate_block_hash, digest, sizeof digest);

    uint64_t start_event = UINT64_MAX;
    if (const auto seqno = first_seqno(*loaded.block)) {
      start_event = *seqno;
    } else {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "get_ima_bootaggregate_block", "seqno not present in record[0]");
    }
    const uint32_t result = hand_block_to_caller(loaded.bytes, start_event, *chunk);
    if (result == kReadOk) {
      check_signing_enable();
      // A bad signature is reported by the verification; the block is still read.
      if (signing_enabled != 0) (void)verify_block_signature(chunk, login);
    }
    return result;
  });
}

}  // extern "C"
