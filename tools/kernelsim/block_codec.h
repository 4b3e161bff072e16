// Kernel block messages as the kernel packs them (protobuf-c, tolva_ima.proto):
// an ImaSignedBlock holding `sign` and the inner ImaBlock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records.h"

namespace kernelsim {

struct CreationTime {
  uint64_t seconds = 0;
  uint32_t nanos = 0;
};

struct Block {
  int32_t number = 0;
  std::optional<Bytes> hash;
  std::optional<CreationTime> creation_time;
  std::vector<Record> records;
};

// The packed inner block: what the signature covers (through its SHA-256).
Bytes pack_inner(const Block &block);

// A block file: the packed signed block, with `sign` when given.
Bytes pack_signed(const Block &block, const std::optional<Bytes> &sign);

// `file` followed by one unknown length-delimited field of zeros so that it
// is exactly `size` bytes; it still unpacks to the same block.
Bytes pad_to(Bytes file, size_t size);

// Ways a block file can leave protobuf-c's own form. All but unknown_field
// unpack to the very block the file held, so its signature still verifies
// and its re-encoding is the file as the kernel wrote it; only the bytes
// differ, and a parser of the bytes may read what was never signed.
enum class FormAlteration {
  unknown_field,   // a field the messages do not define, after the inner block
  repeated_field,  // block_number twice, another number first (the last counts)
  long_varint,     // block_number in a varint one byte longer than needed
  nul_in_string,   // the first file name followed by a NUL and more text
  trailing_bytes,  // an empty second inner block after the file (merged away)
  out_of_order,    // the inner block's first two fields swapped
};

// `file`, a block file in protobuf-c's form, altered so. Throws
// std::invalid_argument when `file` does not allow it (no inner block, no
// file name, a block number that is already ten bytes long).
Bytes altered_form(const Bytes &file, FormAlteration kind);

}  // namespace kernelsim
