// The cache block file: the one place its layout is fixed.
//
//   offset  size  field            type
//        0    32  block_hash       SHA-256 of bytes [32, used_size)
//       32     4  version          u32  kCacheBlockVersion
//       36     4  used_size        u32  bytes in use, header included (80 when empty)
//       40     8  start_event      u64  first event stored (0 before the first chunk)
//       48     4  last_chunk_seq   u32  sequence number of the last chunk appended
//       52     8  event_count      u64  1000 per chunk, 100000 when full
//       60     8  start_time       i64  seconds: creation, then first chunk
//       68     8  end_time         i64  seconds: when closed as full, else 0
//       76     4  duplicate_count  u32  sum of the chunks' dup_name_count
//       80        chunk records, back to back:
//                   u32 L, then L bytes of an encoded IMACacheChunk
//
// All integers little-endian, no padding. A block is created at
// kCacheBlockFileSize bytes, zero-filled, so a record length of 0 at
// used_size means no more records; a full block is truncated to used_size.
// Block n is "<cache_dir>/ima-cache-<n>", mode 0600; a full block carries
// the immutable attribute.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "imacache/meta.h"

static_assert(std::endian::native == std::endian::little, "block files hold little-endian integers");

namespace imacache {

inline constexpr uint32_t MAX_CACHE_BLOCKS = 200;
inline constexpr uint32_t CHUNKS_PER_BLOCK = 100;
inline constexpr uint32_t MAX_IMA_EVENTS = 1000;
inline constexpr uint32_t EVENTS_PER_BLOCK = CHUNKS_PER_BLOCK * MAX_IMA_EVENTS;
inline constexpr uint32_t BLOCK_HEADER_SIZE = 80;
inline constexpr uint32_t CACHE_BLOCK_FILE_SIZE = 65100480;
inline constexpr uint32_t CACHE_BLOCK_VERSION = 0x00020000;
inline constexpr uint32_t kBlockHashSize = 32;
inline constexpr uint32_t kRecordLengthSize = 4;  // the u32 L before each record
// The largest kernel block file a reader takes (kernel/kernel_block.h).
inline constexpr uint32_t kLargestKernelBlock = 614399;
// The largest L: the record the append makes of the largest kernel block.
// Each codec field (platform/proto/ima_cache_chunk.proto) has a one-byte key
// and is counted at its widest: start_event and caller_value 10-byte
// varints, dup_name_count 5, block_data a 3-byte length and the block,
// present 2 (it holds one byte), the duplicate-name list, empty as the
// append leaves it, a length of 0. Readers take no longer L; the append
// writes none.
inline constexpr uint32_t kLargestChunkRecord =
    (1 + 10) + (1 + 10) + (1 + 5) + (1 + 3 + kLargestKernelBlock) + (1 + 2) + (1 + 1);
static_assert(kLargestKernelBlock < (1u << 21), "a 3-byte length holds the block's");
inline constexpr const char *kBlockPrefix = "ima-cache-";
inline constexpr size_t kPathSize = 512;

static_assert(MAX_CACHE_BLOCKS == IMA_CACHE_BLOCK_COUNT && CHUNKS_PER_BLOCK == IMA_CACHE_CHUNKS_PER_BLOCK &&
              MAX_IMA_EVENTS == IMA_CACHE_EVENTS_PER_CHUNK);
static_assert(CACHE_BLOCK_FILE_SIZE == BLOCK_HEADER_SIZE + CHUNKS_PER_BLOCK * 651004);

struct __attribute__((packed)) block_header {
  uint8_t block_hash[kBlockHashSize];
  uint32_t version;
  uint32_t used_size;
  uint64_t start_event;
  uint32_t last_chunk_seq;
  uint64_t event_count;
  int64_t start_time;
  int64_t end_time;
  uint32_t duplicate_count;
};

static_assert(sizeof(block_header) == BLOCK_HEADER_SIZE);
static_assert(offsetof(block_header, block_hash) == 0);
static_assert(offsetof(block_header, version) == 32);
static_assert(offsetof(block_header, used_size) == 36);
static_assert(offsetof(block_header, start_event) == 40);
static_assert(offsetof(block_header, last_chunk_seq) == 48);
static_assert(offsetof(block_header, event_count) == 52);
static_assert(offsetof(block_header, start_time) == 60);
static_assert(offsetof(block_header, end_time) == 68);
static_assert(offsetof(block_header, duplicate_count) == 76);

// The digest covers the file from here to used_size.
inline constexpr uint32_t kDigestStart = offsetof(block_header, version);

// The header of a newly created block: version, used_size 80, start_time.
block_header empty_block_header(int64_t now);

// "<cache_dir>/ima-cache-<block>" into `out`; false (and `out` empty) when
// it would not fit: a path is never cut. The caller holds the meta lock
// for reading, or is the only writer of cache_dir.
[[nodiscard]] bool format_block_path(std::span<char, kPathSize> out, const char *cache_dir, int block);

// The block digest of the file at `path`: SHA-256 of its bytes [32,
// used_size), as far as the file goes. 1, or -1 when the file cannot be
// opened (logged) or positioned. Reads in 1 MiB pieces into the process's one
// digest buffer, allocated at the first call:
// not re-entrant.
int calculate_cache_block_hash(const char *path, uint32_t used_size, uint8_t digest[kBlockHashSize]);

// The digest the file at `path` will have once `header` is its header: the
// header's own bytes from kDigestStart, then the file's from byte 80 to the
// header's used_size. 1, or -1 as calculate_cache_block_hash.
int calculate_block_hash_under(const char *path, const block_header &header, uint8_t digest[kBlockHashSize]);

}  // namespace imacache
