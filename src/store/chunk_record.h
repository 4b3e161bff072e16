// The chunk record as the append writes it: the u32 length L of the
// encoded IMACacheChunk, then its L bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "tolva/chunk_codec.h"

namespace imacache {

class ChunkRecord {
 public:
  // Encodes `record` (its block_data and dup_name_list in place) into a
  // buffer sized from the data so that one encoding normally suffices;
  // nothing when memory runs out or the codec fails (both logged under
  // `step`).
  static std::optional<ChunkRecord> encode(const IMACacheChunk &record, const char *step);

  // The 4 + L bytes of the record.
  std::span<const uint8_t> bytes() const { return {buffer_.get(), size_}; }

 private:
  struct Free {
    void operator()(void *p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<uint8_t, Free>;
  ChunkRecord(Buffer buffer, size_t size) : buffer_(std::move(buffer)), size_(size) {}

  Buffer buffer_;
  size_t size_;
};

}  // namespace imacache
