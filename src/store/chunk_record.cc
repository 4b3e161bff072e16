#include "store/chunk_record.h"

#include <cstring>

#include "diag/log.h"
#include "store/block_format.h"

namespace imacache {
namespace {

// Room for the encoding's own fields beyond the data and the list items.
constexpr uint64_t kEncodingOverhead = 461;

}  // namespace

std::optional<ChunkRecord> ChunkRecord::encode(const IMACacheChunk &record, const char *step) {
  // Beyond what the codec encodes at all; also keeps the sizes below from wrapping.
  if (record.block_data.len > TIDL_MAX_ENCODED_SIZE || record.dup_name_list_count > TIDL_MAX_ENCODED_SIZE / 4) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, step, "Chunk of %lu bytes too large to encode", record.block_data.len);
    return std::nullopt;
  }
  uint64_t capacity = record.block_data.len + 4 * record.dup_name_list_count + kEncodingOverhead;
  Buffer buffer(static_cast<uint8_t *>(std::malloc(kRecordLengthSize + capacity)));
  if (!buffer) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, step, "Malloc failed");
    return std::nullopt;
  }
  int length = tidl_IMACacheChunk_encode_ext(&record, buffer.get() + kRecordLengthSize, capacity, nullptr, nullptr, 0);
  if (length > 0 && static_cast<uint64_t>(length) > capacity) {
    // The codec needs more than the estimate: it says how much.
    capacity = static_cast<uint64_t>(length);
    buffer.reset(static_cast<uint8_t *>(std::malloc(kRecordLengthSize + capacity)));
    if (!buffer) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, step, "Malloc failed");
      return std::nullopt;
    }
    length = tidl_IMACacheChunk_encode_ext(&record, buffer.get() + kRecordLengthSize, capacity, nullptr, nullptr, 0);
  }
  if (length <= 0 || static_cast<uint64_t>(length) > capacity) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, step, "Chunk encoding failed: %d", length);
    return std::nullopt;
  }
  // Readers refuse longer records as damage: none is written.
  if (static_cast<uint32_t>(length) > kLargestChunkRecord) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, step, "Chunk record of %d bytes longer than any reader takes", length);
    return std::nullopt;
  }
  const uint32_t stored_length = static_cast<uint32_t>(length);
  std::memcpy(buffer.get(), &stored_length, kRecordLengthSize);
  return ChunkRecord(std::move(buffer), kRecordLengthSize + stored_length);
}

}  // namespace imacache
