// The kernel's own form of a block file: the bytes protobuf-c packs for the
// ImaSignedBlock they unpack to. Signature and chain digest cover that
// re-encoding, so only bytes in exactly that form show a reader nothing
// beyond what was signed; and for them the digest of the bytes is the digest
// of the re-encoding.
#pragma once

#include <cstdint>
#include <span>

namespace imacache {

// True when `bytes` unpack to an ImaSignedBlock with no unknown field and
// are exactly what protobuf-c packs for it: every field in the order of its
// number, a singular field at most once and the repeated records together,
// each on its own wire type, every varint and length in its shortest form,
// an int32 below 0 as its ten-byte sign extension, a uint32 within 32 bits,
// strings without a NUL, nothing after the last field. Allocates nothing;
// reads each byte once.
bool is_canonical_signed_block(std::span<const uint8_t> bytes) noexcept;

}  // namespace imacache
