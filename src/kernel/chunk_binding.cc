/*
 * Maps a chunk record's start_event to the number of the kernel block it stands for. It then
 * checks that an unpacked inner block carries that same number, so a signed block read at another
 * chunk's place is refused.
 */
#include "kernel/chunk_binding.h"

#include "diag/log.h"
#include "store/block_format.h"

namespace imacache {

std::optional<int64_t> kernel_block_of_chunk(int64_t start_event) {
  if (start_event < 0) return std::nullopt;
  if (start_event == 0) return 0;
  // For example, start_event 1001 gives (1000 / 1000) + 1 = 2, while 1002 leaves a remainder of 1
  // and gives nothing.
  if ((start_event - 1) % MAX_IMA_EVENTS != 0) return std::nullopt;
  return (start_event - 1) / MAX_IMA_EVENTS + 1;
}

bool signed_for_chunk(const IMACacheChunk &chunk, const TolvaIma__ImaBlock &block) {
  const std::optional<int64_t> own = kernel_block_of_chunk(chunk.start_event);
  return own && block.has_block_number && block.block_number == *own;
}

bool chunk_holds_its_own_block(const IMACacheChunk &chunk, const TolvaIma__ImaBlock &block, const char *step) {
  return chunk_holds_block_numbered(
      chunk, block.has_block_number ? std::optional<int32_t>(block.block_number) : std::nullopt, step);
}

bool chunk_holds_block_numbered(const IMACacheChunk &chunk, std::optional<int32_t> number, const char *step) {
  const std::optional<int64_t> own = kernel_block_of_chunk(chunk.start_event);
  // A block without a number never matches; the trace prints -1 for whichever side is missing.
  if (own && number && *number == *own) return true;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, step, "chunk %ld holds kernel block %d, hash not recorded",
             static_cast<long>(own.value_or(-1)), number.value_or(-1));
  return false;
}

}  // namespace imacache
