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

}  // namespace kernelsim
