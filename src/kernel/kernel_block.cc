/*
 * Reads the kernel's block files and picks apart what they hold. A file's path is the export
 * directory plus the block number. read_block_file reads the whole file into one malloc'd buffer,
 * piece by piece, and refuses a file that fills the buffer. The bytes then unpack into a
 * protobuf-c message whose owner frees it with the matching protobuf-c call. Further helpers pull
 * out the first record's seqno and trace which records lack a file hash.
 */
#include "kernel/kernel_block.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "diag/log.h"

namespace imacache {

namespace {

constexpr size_t kUnsignedPiece = 10240;

// Bytes the next fread may ask for.
size_t next_piece(ReadStyle style, size_t total) {
  // The loop ends as soon as total reaches kBlockBufferSize, so rest is at least 1 here. For block
  // -1 at total 609280: min(5120, 10240) = 5120.
  const size_t rest = kBlockBufferSize - total;
  return style == ReadStyle::unsigned_block ? std::min(rest, kUnsignedPiece) : rest;
}

void trace_read(ReadStyle style, const char *name, size_t got, size_t before, size_t total) {
  switch (style) {
    case ReadStyle::unsigned_block:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "bytes: %zu", got);
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "unsignedblocksize: %zu", total);
      break;
    case ReadStyle::boot_block:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "bytes: %zu", got);
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "boot integrity block size: %zu", total);
      break;
    case ReadStyle::creation_time:
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "boot integrity block size: %zu", before);
      break;
    case ReadStyle::drain:
      break;
  }
}

}  // namespace

void SignedBlockFree::operator()(TolvaIma__ImaSignedBlock *message) const {
  // A null allocator matches the null allocator used by unpack_signed_block.
  tolva_ima__ima_signed_block__free_unpacked(message, nullptr);
}

KernelBlockPath kernel_block_path(int64_t number) {
  KernelBlockPath path;
  // Block -1 gives ".../tolva_ima/-1". A text longer than 255 characters is cut short, never
  // overrun.
  std::snprintf(path.text, sizeof path.text, "%s%" PRId64, kKernelBlockDir, number);
  return path;
}

// This checks only that the file exists. A file that exists but will not open is reported
// separately through raise_block_not_opened.
bool kernel_block_exists(const KernelBlockPath &path) { return access(path.text, F_OK) == 0; }

BlockBytes read_block_file(FILE *file, ReadStyle style, const char *name) {
  BlockBytes out;
  BlockBuffer buffer(allocate_block_buffer());
  if (!buffer) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "Malloc error: NULL returned");
    out.status = ReadStatus::no_memory;
    return out;
  }
  size_t total = 0;
  for (;;) {
    // A file of 614399 bytes fills all but one byte; the next fread asks for 1 and gets 0, so the
    // read ends ok. A 614400-byte file reaches the limit and is refused as overflow.
    const size_t got = std::fread(buffer.get() + total, 1, next_piece(style, total), file);
    if (got == 0) break;
    // The creation_time trace logs the size before this piece was added.
    const size_t before = total;
    total += got;
    trace_read(style, name, got, before, total);
    if (total >= kBlockBufferSize) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "buffer overflow occurred");
      out.status = ReadStatus::overflow;
      return out;
    }
  }
  // A short read that was an error, not the end, would pass a truncated
  // block on as if it were whole.
  if (std::ferror(file) != 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "kernel block read failed after %zu bytes: %s", total,
               std::strerror(errno));
    out.status = ReadStatus::read_error;
    return out;
  }
  out.status = ReadStatus::ok;
  out.buffer = std::move(buffer);
  out.size = total;
  return out;
}

UniqueSignedBlock unpack_signed_block(std::span<const uint8_t> bytes) {
  return UniqueSignedBlock(tolva_ima__ima_signed_block__unpack(nullptr, bytes.size(), bytes.data()));
}

const TolvaIma__ImaBlock *block_with_records(const TolvaIma__ImaSignedBlock &message) {
  // Null covers three cases: no inner block, a zero record count, or a null records array.
  if (message.block == nullptr || message.block->n_records == 0 || message.block->records == nullptr) return nullptr;
  return message.block;
}

std::optional<uint64_t> first_seqno(const TolvaIma__ImaBlock &block) {
  if (block.n_records == 0 || block.records[0] == nullptr || !block.records[0]->has_seqno) return std::nullopt;
  return uint64_t{block.records[0]->seqno};
}

void trace_missing_file_hashes(const TolvaIma__ImaBlock &block, const char *name) {
  std::bitset<kRecordsPerBlock> with_file_hash;
  // Records beyond kRecordsPerBlock get no bit and are not traced.
  for (size_t i = 0; i < std::min(block.n_records, kRecordsPerBlock); ++i) {
    with_file_hash[i] = block.records[i]->has_file_hash;
  }
  trace_missing_file_hashes(with_file_hash, block.n_records, name);
}

void trace_missing_file_hashes(const std::bitset<kRecordsPerBlock> &with_file_hash, size_t records,
                               const char *name) {
  // Clipping keeps the bitset index in range when `records` exceeds its size.
  const size_t count = std::min(records, kRecordsPerBlock);
  for (size_t i = 0; i < count; ++i) {
    if (!with_file_hash[i]) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "file_hash not present in record[%lu]",
                 static_cast<unsigned long>(i));
    }
  }
}

void raise_block_not_opened() { IMA_RAISE(event_log_not_found, "Error reading\n"); }

}  // namespace imacache
