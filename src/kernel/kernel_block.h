// Kernel block files as the library reads them: the export directory, the
// one buffer size every read uses, and the owners of what a read holds (the
// file, the buffer, the unpacked message), so every path out of a reader
// releases them.
//
// A block file is read whole into a buffer of kBlockBufferSize bytes; a file
// that fills it (614400 bytes or more) is refused, so the largest usable
// file has 614399 bytes. No lock is taken here.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "store/block_format.h"
#include "store/unique_fd.h"
#include "tolva_ima.pb-c.h"

namespace imacache {

inline constexpr const char *kKernelBlockDir = "/sys/kernel/security/tolva_ima/";
inline constexpr size_t kBlockBufferSize = 614400;
static_assert(kBlockBufferSize == kLargestKernelBlock + 1, "the block store bounds records by the same limit");
inline constexpr size_t kKernelPathSize = 256;
// Records read from one block at most; a numbered block holds exactly this many.
inline constexpr size_t kRecordsPerBlock = 1000;
inline constexpr size_t kChainHashSize = 32;

// Results shared by the kernel block readers and the drain job.
inline constexpr uint32_t kReadOk = 0;
inline constexpr uint32_t kOpenFailed = 3;
inline constexpr uint32_t kReadFailed = 0xFFFFFFFFu;


struct MallocFree {
  void operator()(void *memory) const { std::free(memory); }
};
// malloc'd, because a buffer handed to a caller is released with free.
using BlockBuffer = std::unique_ptr<uint8_t[], MallocFree>;

struct SignedBlockFree {
  void operator()(TolvaIma__ImaSignedBlock *message) const;
};
using UniqueSignedBlock = std::unique_ptr<TolvaIma__ImaSignedBlock, SignedBlockFree>;

// One kernel block buffer of kBlockBufferSize bytes, or null when memory ran
// out. Defined alone in its own file, so a test can put its own in place.
uint8_t *allocate_block_buffer();

// "/sys/kernel/security/tolva_ima/<n>" in a zeroed 256-byte buffer.
struct KernelBlockPath {
  char text[kKernelPathSize] = {};
};
KernelBlockPath kernel_block_path(int64_t number);
bool kernel_block_exists(const KernelBlockPath &path);

// Which reader is reading: selects the piece size and the trace lines.
enum class ReadStyle {
  unsigned_block,  // block -1: pieces of 10240 bytes, "bytes" and "unsignedblocksize" lines
  boot_block,      // block 0: "bytes" and "boot integrity block size" lines
  creation_time,   // block 0 for its creation time: the size before each read
  drain,           // numbered blocks: no line per read
};

enum class ReadStatus { ok, no_memory, overflow, read_error };

struct BlockBytes {
  ReadStatus status = ReadStatus::no_memory;
  BlockBuffer buffer;
  size_t size = 0;

  std::span<const uint8_t> bytes() const { return {buffer.get(), size}; }
};

// Reads the whole of `file` into a new buffer. Failures are traced under
// `name` ("Malloc error: NULL returned", "buffer overflow occurred", a read
// error) and leave no buffer behind.
BlockBytes read_block_file(FILE *file, ReadStyle style, const char *name);

// The signed block in `bytes`, or null when they do not unpack.
UniqueSignedBlock unpack_signed_block(std::span<const uint8_t> bytes);

// The inner block when it carries at least one record, else null.
const TolvaIma__ImaBlock *block_with_records(const TolvaIma__ImaSignedBlock &message);

// `seqno` of the first record, when it has one.
std::optional<uint64_t> first_seqno(const TolvaIma__ImaBlock &block);

// Traces "file_hash not present in record[i]" under `name` for the first
// kRecordsPerBlock records that lack it.
void trace_missing_file_hashes(const TolvaIma__ImaBlock &block, const char *name);
// The same for `records` records of which `with_file_hash` marks those that carry one.
void trace_missing_file_hashes(const std::bitset<kRecordsPerBlock> &with_file_hash, size_t records,
                               const char *name);

// Raises EVENT_LOG_NOT_FOUND for a block file that exists but will not open.
void raise_block_not_opened();

}  // namespace imacache
