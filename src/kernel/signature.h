// The signature check behind verify_block_signature, with what the caller
// of a reader is told about the chunk it was handed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tolva/chunk_codec.h"
#include "tolva/qom.h"

namespace imacache {

// The values at_ima_cache_read_verification gives (imacache/reader.h).
enum class Verification : int32_t {
  verified = 1,
  not_checked = 0,    // signing off
  failed = -1,        // the signature, the block's form or its number is wrong
  unverifiable = -2,  // the chip kept asking for a new login, a login failed, memory ran out
};

struct SignatureCheck {
  uint32_t result;       // verify_block_signature's result
  Verification outcome;  // never not_checked
  bool raised;           // IMA_BLOCK_SIGN_VALIDATION_FAILED is out already
};

// Checks the kernel signature of the signed block in chunk->block_data, as
// verify_block_signature does (its lines, messages and login renewals).
SignatureCheck check_block_signature(IMACacheChunk *chunk, qom_login *login);

// check_block_signature for a block in the kernel's own form with an inner
// block, from its parts: the chunk's start_event, the inner block's number,
// the digest of its packing and the signature.
SignatureCheck check_canonical_signature(int64_t start_event, std::optional<int32_t> block_number,
                                         const std::array<uint8_t, 32> &inner_digest,
                                         std::span<const uint8_t> signature, qom_login *login);

}  // namespace imacache
