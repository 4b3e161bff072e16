// Two digests over one reading of a block's used part: the digest the
// open checks (the file's bytes [32, used_size)) and, on a second thread,
// the digest of the block as an append will leave it: the new header's
// digested bytes, the same used part from byte 80, then the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "store/block_digest.h"
#include "store/block_format.h"

namespace imacache {

inline constexpr uint32_t kDigestedHeaderSize = BLOCK_HEADER_SIZE - kDigestStart;

// calculate_cache_block_hash(path, used_size, digest) (same result and
// log), which also sets `next` to SHA-256(next_head, file [80, used_size),
// tail) when the whole used part was there and a thread could be had;
// `next` stays empty otherwise (also for a used_size below 80).
int calculate_block_hash_and_next(const char *path, uint32_t used_size, uint8_t digest[kBlockHashSize],
                                  std::span<const uint8_t, kDigestedHeaderSize> next_head,
                                  std::span<const uint8_t> tail, std::optional<BlockDigest> &next);

}  // namespace imacache
