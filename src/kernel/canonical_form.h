// The kernel's own form of a block file: the bytes protobuf-c packs for the
// ImaSignedBlock they unpack to. Signature and chain digest cover that
// re-encoding, so only bytes in exactly that form show a reader nothing
// beyond what was signed; and for them the digest of the bytes is the digest
// of the re-encoding.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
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

// What the digests and the signature check take from a block in that form,
// as parts of its bytes: packed again, each part is byte for byte what
// protobuf-c packs for the field it holds.
struct CanonicalView {
  std::span<const uint8_t> sign;   // empty when the field is absent
  std::span<const uint8_t> block;  // the inner block's packing (field 2's bytes)
  bool has_block = false;
  std::optional<int32_t> block_number;  // the inner block's, when it carries one
  std::optional<std::span<const uint8_t>> hash;  // the inner block's chain hash, when it carries one
  uint32_t records = 0;                          // the inner block's measurement records
  std::optional<uint32_t> first_seqno;           // the first record's, when it carries one
  std::bitset<1000> with_file_hash;              // of the first 1000 records, those that carry one
};

// The view of `bytes` when is_canonical_signed_block(bytes), else nothing.
// Same single scan; allocates nothing.
std::optional<CanonicalView> canonical_signed_block(std::span<const uint8_t> bytes) noexcept;

}  // namespace imacache
