// ima_read_unsigned_block: the events the kernel has not sealed yet.
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/kernel.h"
#include "kernel/special_block.h"

using namespace imacache;

extern "C" uint32_t ima_read_unsigned_block(IMACacheChunk *chunk, uint64_t bound) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    if (chunk == nullptr) return kReadFailed;
    LoadedBlock loaded;
    // Any result of load_special_block other than kReadOk is passed back unchanged, before the
    // chunk is touched.
    const uint32_t loaded_result = load_special_block(kUnsignedBlock, bound, loaded);
    if (loaded_result != kReadOk) return loaded_result;

    uint64_t start_event = UINT64_MAX;  // unknown: passes any floor
    if (const auto seqno = first_seqno(*loaded.block)) {
      start_event = *seqno;
    } else {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "ima_read_unsigned_block", "seqno not present in record[0]");
    }
    // Worked cases: with a bound of 100, a first seqno of 80 fails here, while 100 or 120 passes;
    // a missing seqno leaves UINT64_MAX, which passes any bound.
    if (start_event < bound) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "ima_read_unsigned_block",
                 "Incremental IMA with  sequence number not in cache or in kernel");
      return kReadFailed;
    }
    trace_missing_file_hashes(*loaded.block, "ima_read_unsigned_block");
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "ima_read_unsigned_block", "start event no. for -1 BLOCK:%lu",
               static_cast<unsigned long>(start_event));
    // When the seqno was missing, start_event is still UINT64_MAX here and is handed over as it
    // stands.
    return hand_block_to_caller(loaded.bytes, start_event, *chunk);
  });
}
