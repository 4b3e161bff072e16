// The link of the kernel blocks' hash chain that a cached chunk stands for:
// kernel block n + 1 carries the SHA-256 of kernel block n's signed block
// as the message codec packs it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tolva/chunk_codec.h"

namespace imacache {

using ChainDigest = std::array<uint8_t, 32>;

enum class ChainDigestStatus {
  computed,
  not_unpacked,  // block_data is empty or not a signed block
  no_memory,     // the packing buffer could not be allocated
  not_packed,    // the codec packed fewer bytes than it asked for
};

struct ChainDigestResult {
  ChainDigestStatus status;
  ChainDigest digest;  // all zero unless computed
  std::optional<int32_t> block_number;  // the inner block's signed number, when computed
};

// The digest of the chunk's block_data packed again as a signed block.
// Bytes in the kernel's own form (kernel/canonical_form.h) are digested as
// they stand, without unpacking; any others are unpacked and packed.
ChainDigestResult chain_digest(const IMACacheChunk &chunk);

// The same, always unpacking and packing: what chain_digest must equal.
ChainDigestResult repacked_chain_digest(const IMACacheChunk &chunk);

}  // namespace imacache
