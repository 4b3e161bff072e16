// Helpers of the chunk codec tests: records with their own storage, a
// counting allocator that can be told to fail, and byte strings from hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolva/chunk_codec.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// A chunk record's values, owning the storage its IMACacheChunk view points at.
struct Chunk {
  int64_t start_event = 0;
  uint64_t caller_value = 0;
  uint32_t dup_name_count = 0;
  Bytes data;
  uint8_t present = 0xFF;
  std::vector<uint32_t> list;

  IMACacheChunk view() const;
};

// Compares a decoded record with the values it should hold.
void expect_record(const IMACacheChunk &got, const Chunk &want);

// Encodes in two steps, as a caller that does not know the size would.
Bytes encode(const Chunk &chunk);

Bytes from_hex(const std::string &hex);  // spaces ignored
std::string to_hex(const Bytes &bytes);

// A record filled with recognisable values, to see that a failed decode
// left it untouched.
IMACacheChunk sentinel_record();
void expect_sentinel(const IMACacheChunk &record);

// Allocator pair that counts live blocks and refuses foreign pointers.
void *counted_alloc(size_t size);
void counted_free(void *p);
size_t live_blocks();
size_t foreign_frees();
// Makes the allocation `nth` from now (0: the next one) fail; -1: none.
void fail_allocation(int nth);

}  // namespace codectest
