/*
 * Loads block -1 or block 0 through the shared readers and hands the result out.
 * load_special_block keeps the file, buffer, message and inner block together in LoadedBlock, so
 * they are released together. hand_block_to_caller then copies the bytes into a fresh buffer that
 * the chunk owns.
 */
#include "kernel/special_block.h"

#include <cstring>

#include "diag/log.h"

namespace imacache {

namespace {

struct Variant {
  const char *name;
  ReadStyle style;
};

// Any number other than -1 gets block 0's name and read style.
Variant variant_of(int32_t number) {
  if (number == kUnsignedBlock) return {"ima_read_unsigned_block", ReadStyle::unsigned_block};
  return {"get_ima_bootaggregate_block", ReadStyle::boot_block};
}

void trace_unpack_failure(int32_t number, const char *name) {
  if (number == kUnsignedBlock) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "unpacking of kernel block failed");
  } else {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "unpacking of kernel block 0 failed");
  }
}

}  // namespace

uint32_t load_special_block(int32_t number, uint64_t after, LoadedBlock &out) {
  const Variant variant = variant_of(number);
  const KernelBlockPath path = kernel_block_path(number);
  IMA_LOG_AS(attest_dbg_flag_cache_lib, variant.name, "BLOCK Path %s", path.text);

  if (!kernel_block_exists(path)) {
    // A missing block 0 fails quietly, with no open attempted and nothing raised.
    if (number != kUnsignedBlock) return kReadFailed;
    // Block -1 goes on: the open below fails and says so.
    IMA_LOG_AS(attest_dbg_flag_cache_lib, variant.name, "No new ima_block present in tolva_ima after:%lu",
               static_cast<unsigned long>(after));
  }

  // The "e" flag sets close-on-exec on the stream.
  UniqueFile file(std::fopen(path.text, "rbe"));
  if (!file) {
    raise_block_not_opened();
    return kOpenFailed;
  }

  BlockBytes bytes = read_block_file(file.get(), variant.style, variant.name);
  if (bytes.status != ReadStatus::ok) return kReadFailed;

  UniqueSignedBlock message = unpack_signed_block(bytes.bytes());
  // A message without an inner block or without records has nothing to
  // hand out: as useless as one that does not unpack.
  const TolvaIma__ImaBlock *block = message ? block_with_records(*message) : nullptr;
  if (block == nullptr) {
    trace_unpack_failure(number, variant.name);
    return kReadFailed;
  }

  out.file = std::move(file);
  out.bytes = std::move(bytes);
  out.message = std::move(message);
  out.block = block;
  return kReadOk;
}

uint32_t hand_block_to_caller(const BlockBytes &bytes, uint64_t start_event, IMACacheChunk &chunk) {
  BlockBuffer copy(allocate_block_buffer());
  if (!copy) return kReadFailed;
  // A successful read guarantees size < kBlockBufferSize, so the copy fits.
  std::memcpy(copy.get(), bytes.buffer.get(), bytes.size);

  chunk.start_event = static_cast<int64_t>(start_event);
  chunk.caller_value = 0;
  chunk.dup_name_count = 0;
  chunk.block_data.len = bytes.size;
  // Ownership passes to the chunk; this buffer is malloc'd, so it is released with free.
  chunk.block_data.data = copy.release();
  // Only the low three bits change. For example, 0xFA becomes 0xF8 | 0x5 = 0xFD.
  chunk.present = static_cast<uint8_t>((chunk.present & ~0x7u) | 0x5u);
  return kReadOk;
}

}  // namespace imacache
