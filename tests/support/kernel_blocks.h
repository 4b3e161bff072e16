// Helpers for tests that look into kernel block files: unpacking, repacking
// and SHA-256, through the same protobuf-c messages the library uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolva_ima.pb-c.h"

namespace imatest {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

struct SignedBlockFree {
  void operator()(TolvaIma__ImaSignedBlock *block) const;
};
using SignedBlock = std::unique_ptr<TolvaIma__ImaSignedBlock, SignedBlockFree>;

// The bytes of `path`; empty when it cannot be read.
Bytes read_bytes(const std::string &path);

// The unpacked block, or null when the bytes do not unpack.
SignedBlock unpack_block(std::span<const uint8_t> bytes);

Bytes pack_signed(const TolvaIma__ImaSignedBlock &block);
Bytes pack_inner(const TolvaIma__ImaBlock &block);

Digest sha256(std::span<const uint8_t> bytes);

// The digest that a block's signature covers: SHA-256 of the packed inner block.
Digest signed_digest(const TolvaIma__ImaSignedBlock &block);

// protobuf-c's own answer to what the canonical-form check decides: `bytes`
// unpack, no message in them keeps an unknown field, and they pack back to
// exactly themselves.
bool packs_back_exactly(std::span<const uint8_t> bytes);

}  // namespace imatest
