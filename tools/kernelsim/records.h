// Realistic IMA measurement records, each a pure function of a seed and its
// event number: ima-ng records and ima-sig records with an IMA signature,
// paths like those a node measures, SHA-256 file hashes, and a template hash
// over the template data as IMA forms it. Packed sizes run from about 115 to
// 500 bytes, about 200 on average, so a block of 1000 stays far below the
// readers' buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kernelsim {

using Bytes = std::vector<uint8_t>;

struct Record {
  std::optional<uint32_t> seqno;
  uint32_t pcr = 10;
  Bytes template_hash;
  std::string template_name;
  Bytes file_hash;
  std::string file_name;
  std::optional<Bytes> file_sig;
};

enum class RecordShape;

// Event `seqno`'s record in the shape asked for (kernelsim.h).
Record make_record(uint64_t seed, uint32_t seqno, RecordShape shape);

// Event 0: the boot aggregate.
Record boot_aggregate_record(uint64_t seed);

// A deterministic stream of bytes for `seed` and `stream`.
Bytes pseudo_random_bytes(uint64_t seed, uint64_t stream, size_t count);

}  // namespace kernelsim
