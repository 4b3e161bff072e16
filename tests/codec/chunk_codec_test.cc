// The chunk codec: round trips, sizing, the stored byte format, and who
// owns what after a decode.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec_support.h"
#include "tolva/chunk_codec.h"

// Defined with C linkage in codec_from_c.c; it returns 1 only when the whole C round trip and its
// field checks succeed.
extern "C" int codec_c_round_trip(void);

namespace {

using namespace codectest;

// Largest block data used here: the first round-trip record carries this many bytes, and the
// sizing test checks that an encoding of it stays within this plus 461.
constexpr size_t kKernelBlockMax = 614400;

// Byte i is the low byte of i * 131 + 7, so 0, 1, 2 give 7, 138, 13. Because 131 is odd, any 256
// bytes in a row all differ, and a shifted or dropped byte shows up in the comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Pairs a label for SCOPED_TRACE with the record it names.
struct Named {
  const char *name;
  Chunk chunk;
};

// Fields are in the order start event, caller value, duplicate count, block data, present, list.
// The records cover a kernel-sized block with no list, each integer at its extreme with a one-byte
// block, a negative start with nothing stored, and a list without block data.
std::vector<Named> round_trip_records() {
  return {
      {"as the append writes it", {1001, 0, 0, pattern(kKernelBlockMax), 0xFF, {}}},
      {"extreme values", {INT64_MIN, UINT64_MAX, UINT32_MAX, {0x00}, 0x00, {0, 1, 0xFFFFFFFF}}},
      {"unknown start, empty block", {-1, 0, 0, {}, 0x05, {}}},
      {"list without block data", {7, 8, 2, {}, 0x80, {11, 12}}},
  };
}

// Decoding with malloc and a null release is accepted, while an allocator of one's own without a
// release is refused. Each record is freed with free afterwards.
TEST(ChunkCodec, RoundTripsAllSixFields) {
  for (const Named &n : round_trip_records()) {
    SCOPED_TRACE(n.name);
    const Bytes encoded = encode(n.chunk);
    IMACacheChunk decoded{};
    // ASSERT leaves the whole test, so a failed decode skips the remaining records instead of
    // comparing an unfilled record.
    ASSERT_EQ(tidl_IMACacheChunk_decode_ext(&decoded, encoded.data(), encoded.size(), malloc, nullptr, 0), TIDL_OK);
    expect_record(decoded, n.chunk);
    EXPECT_EQ(tidl_IMACacheChunk_free_ext(&decoded, free, 0, nullptr), TIDL_OK);
  }
}

// The record owns exactly its byte string and its list, both from the
// allocator it was decoded with; free hands both back and nothing else.
TEST(ChunkCodec, FreeReleasesEverythingDecodeAllocated) {
  for (const Named &n : round_trip_records()) {
    SCOPED_TRACE(n.name);
    const Bytes encoded = encode(n.chunk);
    IMACacheChunk decoded{};
    ASSERT_EQ(tidl_IMACacheChunk_decode_ext(&decoded, encoded.data(), encoded.size(), counted_alloc, counted_free, 0),
              TIDL_OK);
    // Only non-empty fields allocate, so the records give 1, 2, 0 and 1 live blocks: the kernel
    // block, the zero byte plus the list, nothing, and the list.
    EXPECT_EQ(live_blocks(), size_t{!n.chunk.data.empty()} + size_t{!n.chunk.list.empty()});
    ASSERT_EQ(tidl_IMACacheChunk_free_ext(&decoded, counted_free, 0, nullptr), TIDL_OK);
    EXPECT_EQ(live_blocks(), 0u);
    // After free, the pointers are null and the counts zero, so the record reads as empty.
    EXPECT_EQ(decoded.block_data.data, nullptr);
    EXPECT_EQ(decoded.block_data.len, 0u);
    EXPECT_EQ(decoded.dup_name_list, nullptr);
    EXPECT_EQ(decoded.dup_name_list_count, 0u);
    // A second free of the cleared record must be a no-op. Any pointer it passed again would show
    // up in foreign_frees.
    EXPECT_EQ(tidl_IMACacheChunk_free_ext(&decoded, counted_free, 0, nullptr), TIDL_OK) << "second free";
    EXPECT_EQ(foreign_frees(), 0u);
  }
}

// A null record, non-zero flags or a non-null reserved pointer must each be refused before
// anything is released. The record's two blocks, {9, 9} and {4}, are still live afterwards.
TEST(ChunkCodec, FreeRefusesBadArgumentsAndReleasesNothing) {
  const Bytes encoded = encode({1, 2, 3, {9, 9}, 0xFF, {4}});
  IMACacheChunk decoded{};
  ASSERT_EQ(tidl_IMACacheChunk_decode_ext(&decoded, encoded.data(), encoded.size(), counted_alloc, counted_free, 0),
            TIDL_OK);
  int reserved = 0;
  EXPECT_EQ(tidl_IMACacheChunk_free_ext(nullptr, counted_free, 0, nullptr), TIDL_E_INVALID);
  EXPECT_EQ(tidl_IMACacheChunk_free_ext(&decoded, counted_free, 1, nullptr), TIDL_E_INVALID);
  EXPECT_EQ(tidl_IMACacheChunk_free_ext(&decoded, counted_free, 0, &reserved), TIDL_E_INVALID);
  EXPECT_EQ(live_blocks(), 2u);
  EXPECT_EQ(tidl_IMACacheChunk_free_ext(&decoded, counted_free, 0, nullptr), TIDL_OK);
  EXPECT_EQ(live_blocks(), 0u);
  IMACacheChunk cleared{};
  // A zeroed record holds nothing, so even a null release function is accepted.
  EXPECT_EQ(tidl_IMACacheChunk_free_ext(&cleared, nullptr, 0, nullptr), TIDL_OK) << "nothing to release";
}

// A too small buffer gets the length it needs and is not written.
TEST(ChunkCodec, TooSmallCapacityReportsTheLengthNeeded) {
  const Chunk chunk{1001, 0, 0, pattern(300), 0xFF, {5, 6}};
  const IMACacheChunk record = chunk.view();
  // A null buffer with capacity 0 is a size query: the result is the encoding's full length.
  const int need = tidl_IMACacheChunk_encode_ext(&record, nullptr, 0, nullptr, nullptr, 0);
  // The encoding holds at least the 300 data bytes and the 8 bytes of two 32-bit list items, plus
  // tags and lengths.
  ASSERT_GT(need, 300 + 8);
  const size_t n = static_cast<size_t>(need);

  // The 0xAA fill and 16 spare bytes make any write visible, including one past the encoding.
  Bytes buffer(n + 16, 0xAA);
  // One byte, half and one byte short all return the needed length and leave the buffer unchanged.
  for (size_t capacity : {size_t{1}, n / 2, n - 1}) {
    EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, buffer.data(), capacity, nullptr, nullptr, 0), need);
    EXPECT_EQ(buffer, Bytes(n + 16, 0xAA)) << "capacity " << capacity;
  }
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, buffer.data(), n, nullptr, nullptr, 0), need);
  const Bytes exact(buffer.begin(), buffer.begin() + need);
  buffer.assign(n + 16, 0xAA);
  // A larger capacity gives the same bytes as the exact one and writes nothing past them.
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, buffer.data(), buffer.size(), nullptr, nullptr, 0), need);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + need), exact);
  EXPECT_EQ(Bytes(buffer.begin() + need, buffer.end()), Bytes(16, 0xAA)) << "nothing written past the encoding";
}

// The append sizes its first buffer as the block's length plus 4 bytes per
// duplicate name plus 461; a whole kernel block must fit that at once.
TEST(ChunkCodec, AppendFirstGuessFitsAKernelBlock) {
  // Both records use the largest caller value, and the start events INT32_MAX and -1 give long
  // start-event varints (-1 takes ten bytes in the golden encoding).
  for (const Chunk &chunk : {Chunk{INT32_MAX, UINT64_MAX, 0, pattern(kKernelBlockMax), 0xFF, {}},
                             Chunk{-1, UINT64_MAX, 0, pattern(kKernelBlockMax), 0xFF, {}}}) {
    const IMACacheChunk record = chunk.view();
    const int need = tidl_IMACacheChunk_encode_ext(&record, nullptr, 0, nullptr, nullptr, 0);
    EXPECT_LE(need, static_cast<int>(kKernelBlockMax + 461));
  }
}

// The result is an int, so any encoding whose length would pass INT_MAX is refused with -1, as are
// lengths or counts without a pointer.
TEST(ChunkCodec, UnencodableRecordsGiveMinusOne) {
  uint8_t byte = 0;
  uint32_t item = 0;
  struct Case {
    const char *name;
    IMACacheChunk record;
  };
  IMACacheChunk base{};
  Case cases[] = {{"data missing", base}, {"list missing", base}, {"block above the limit", base},
                  {"list above the limit", base}, {"encoding above the limit", base}};
  cases[0].record.block_data.len = 3;
  cases[1].record.dup_name_list_count = 2;
  cases[2].record.block_data = {uint64_t{INT_MAX} + 1, &byte};
  cases[3].record.dup_name_list_count = uint64_t{1} << 40;
  cases[3].record.dup_name_list = &item;
  // INT_MAX - 2 data bytes fit an int alone, but the field tags and length prefix take the total
  // past INT_MAX.
  cases[4].record.block_data = {uint64_t{INT_MAX} - 2, &byte};  // the tags push it over
  Bytes buffer(64, 0xAA);
  for (const Case &c : cases) {
    EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&c.record, buffer.data(), buffer.size(), nullptr, nullptr, 0), -1)
        << c.name;
  }
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(nullptr, buffer.data(), buffer.size(), nullptr, nullptr, 0), -1);
  // A non-zero capacity with a null buffer is refused, not treated as a size query.
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&base, nullptr, 8, nullptr, nullptr, 0), -1) << "capacity without buffer";
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&base, buffer.data(), buffer.size(), nullptr, nullptr, 1), -1) << "flags";
  // No refused call wrote to the buffer.
  EXPECT_EQ(buffer, Bytes(64, 0xAA));
}

// The encoding is stored in block files and read back by later builds: these
// bytes must never change. Fields 1..6 in order; the list is a message whose
// field 1 holds the items packed as little-endian 32-bit words.
TEST(ChunkCodec, EncodingIsStable) {
  struct Golden {
    const char *name;
    Chunk chunk;
    const char *hex;
  };
  // Small record traced: 08 E9 07 is field 1 holding 1001 (0x69 with the continuation bit, then
  // 7). 10 02 and 18 03 are fields 2 and 3. 22 02 61 62 is field 4 holding "ab". 28 FF 01 is field
  // 5 holding 255. 32 06 wraps 0A 04 and the word 07 00 00 00. Zero and empty fields are still
  // written, as 10 00, 22 00 and 32 00 show.
  const Golden golden[] = {
      {"small record",
       {1001, 2, 3, {'a', 'b'}, 0xFF, {7}},
       "08 E9 07 10 02 18 03 22 02 61 62 28 FF 01 32 06 0A 04 07 00 00 00"},
      {"unknown start, empty block",
       {-1, 0, 0, {}, 0x05, {}},
       "08 FF FF FF FF FF FF FF FF FF 01 10 00 18 00 22 00 28 05 32 00"},
  };
  for (const Golden &g : golden) {
    EXPECT_EQ(to_hex(encode(g.chunk)), g.hex) << g.name;
    const Bytes stored = from_hex(g.hex);
    IMACacheChunk decoded{};
    // The stored bytes must decode to exactly the record they were encoded from.
    ASSERT_EQ(tidl_IMACacheChunk_decode_ext(&decoded, stored.data(), stored.size(), malloc, free, 0), TIDL_OK);
    expect_record(decoded, g.chunk);
    tidl_IMACacheChunk_free_ext(&decoded, free, 0, nullptr);
  }
}

TEST(ChunkCodec, DecodeRefusesBadArguments) {
  const Bytes encoded = encode({1, 2, 3, {9}, 0xFF, {}});
  IMACacheChunk record = sentinel_record();
  // The unary plus turns the captureless lambda into a plain function pointer. Because it is not
  // malloc, it must come with its own release.
  auto own_alloc = [](size_t size) { return std::malloc(size); };
  EXPECT_EQ(tidl_IMACacheChunk_decode_ext(nullptr, encoded.data(), encoded.size(), malloc, free, 0), TIDL_E_INVALID);
  EXPECT_EQ(tidl_IMACacheChunk_decode_ext(&record, nullptr, encoded.size(), malloc, free, 0), TIDL_E_INVALID);
  EXPECT_EQ(tidl_IMACacheChunk_decode_ext(&record, encoded.data(), encoded.size(), malloc, free, 1), TIDL_E_INVALID);
  EXPECT_EQ(tidl_IMACacheChunk_decode_ext(&record, encoded.data(), encoded.size(), +own_alloc, nullptr, 0),
            TIDL_E_INVALID)
      << "an allocator of its own needs its own release";
  // None of the refused decodes wrote to the record.
  expect_sentinel(record);
}

TEST(ChunkCodec, NullAllocatorsMeanMallocAndFree) {
  const Chunk chunk{5, 6, 7, {1, 2, 3}, 0xFF, {8}};
  const Bytes encoded = encode(chunk);
  IMACacheChunk decoded{};
  // Null allocators fall back to malloc and free, so a null release also frees what was decoded.
  ASSERT_EQ(tidl_IMACacheChunk_decode_ext(&decoded, encoded.data(), encoded.size(), nullptr, nullptr, 0), TIDL_OK);
  expect_record(decoded, chunk);
  EXPECT_EQ(tidl_IMACacheChunk_free_ext(&decoded, nullptr, 0, nullptr), TIDL_OK);
}

// Runs the C round trip, which returns 1 on success.
TEST(ChunkCodec, UsableFromC) { EXPECT_EQ(codec_c_round_trip(), 1); }

}  // namespace
