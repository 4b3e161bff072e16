// The floors of a whole boot's figures, measured in the same run over the
// same bytes: one SHA-256 pass over the cache's bytes, the bytes the
// per-append digests cover, a block's zero fill, one ECDSA P-256
// verification.
#pragma once

#include <cstdint>
#include <string>

namespace fullboot {

struct CachePass {
  double seconds = 0;  // SHA-256 alone, the fastest of three for each block (read into memory first, untimed)
  uint64_t bytes = 0;  // the used parts of the blocks, from byte 32
  double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};
// One SHA-256 pass over blocks [first, end) of the cache in `dir`.
CachePass sha256_pass(const std::string &dir, uint32_t first, uint32_t end);

// The machine's SHA-256 rate (bytes a second) at this moment: 8 MiB in
// memory, the fastest of five. Taken right before and after each drain, so
// that a drain's floor is reckoned at the speed the machine had then.
double sha256_rate_now();

// The bytes the digests after the appends of chunks [first, last] (numbered
// from 1, 100 to a cache block) cover: for each, its block's used size after
// it, less 32.
uint64_t digested_bytes(const std::string &dir, uint32_t first, uint32_t last);

// Reserving and zero-filling one new block file in `dir` (65100480 bytes,
// written from memory in 1 MiB pieces), once; and the median of three.
// Taken once right before and once right after each drain too: how fast
// fresh page cache comes moves with the machine's memory (a host that
// took back memory the guest freed gives it again slowly).
double zero_fill_once(const std::string &dir);
double zero_fill_seconds(const std::string &dir);

// One ECDSA P-256 verification of a kernel block's signature with the
// chip's key parsed beforehand, median of many.
double verification_seconds(const std::string &kernel_block_path);

}  // namespace fullboot
