// The floors: what the machine needs at least for the work each benchmark
// does, measured over the same bytes in the same run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "measure.h"
#include "tolva/qom.h"

namespace imabench {

// One cache block file read back: its used part and where each chunk
// record ends (the used size after each append).
struct BlockImage {
  Bytes used;
  std::vector<uint32_t> record_ends;
};

BlockImage load_block(const std::string &path);

// OpenSSL SHA-256 over every prefix the appends digest, plus one write of
// the used part to a new file in `scratch_dir`.
double drain_floor(std::span<const BlockImage> blocks, const std::string &scratch_dir);

// Decode every chunk record, verify its signature (unpack, repack of the
// inner block, SHA-256, chip verification), and digest every block once.
double read_floor(std::span<const BlockImage> blocks, uint64_t chip_app);

// Decode every chunk record, unpack, repack and digest its kernel block, and
// digest every block once.
double validation_floor(std::span<const BlockImage> blocks);

// One digest of a block's used part in memory.
double block_digest_floor(const BlockImage &block);

// Sum of the bytes the digests after each append cover.
uint64_t digested_bytes(std::span<const BlockImage> blocks);

}  // namespace imabench
