// The decoder against damaged input: every cut of a valid encoding, bytes
// that only resemble one, random garbage and failing allocations. Each is
// refused with the record untouched and nothing left allocated.
#include <gtest/gtest.h>

#include <random>

#include "codec_support.h"
#include "tolva/chunk_codec.h"

namespace {

using namespace codectest;

const Chunk kSmall{1001, 2, 3, {'a', 'b'}, 0xFF, {7}};
constexpr char kSmallHex[] = "08 E9 07 10 02 18 03 22 02 61 62 28 FF 01 32 06 0A 04 07 00 00 00";

// Decodes with the counting allocator; expects a refusal that leaves no
// block allocated and the record as it was.
void expect_refused(const Bytes &input, int result = TIDL_E_MALFORMED) {
  IMACacheChunk record = sentinel_record();
  EXPECT_EQ(tidl_IMACacheChunk_decode_ext(&record, input.data(), input.size(), counted_alloc, counted_free, 0), result)
      << to_hex(input);
  expect_sentinel(record);
  EXPECT_EQ(live_blocks(), 0u) << to_hex(input);
  EXPECT_EQ(foreign_frees(), 0u);
}

TEST(ChunkDecodeReject, EveryTruncationOfAValidEncoding) {
  for (const Chunk &chunk : {kSmall, Chunk{-1, 0, 0, {}, 0x05, {}}, Chunk{77, 1, 0, Bytes(300, 0x5C), 0xFF, {}}}) {
    const Bytes encoded = encode(chunk);
    for (size_t cut = 0; cut < encoded.size(); ++cut) {
      expect_refused(Bytes(encoded.begin(), encoded.begin() + static_cast<long>(cut)));
    }
  }
}

// Inputs that a lenient protobuf reader would take; the stored format only
// ever holds what the encoder writes.
TEST(ChunkDecodeReject, AnythingButTheEncodersBytes) {
  struct Case {
    const char *name;
    std::string hex;
  };
  const std::string small = kSmallHex;
  const Case cases[] = {
      {"empty input", ""},
      {"a field repeated", small + " 10 02"},
      {"an unknown field", small + " 38 01"},
      {"a trailing zero byte", small + " 00"},
      {"an over-long varint", "08 E9 07 10 82 00 18 03 22 02 61 62 28 FF 01 32 06 0A 04 07 00 00 00"},
      {"present above one byte", "08 E9 07 10 02 18 03 22 02 61 62 28 80 02 32 06 0A 04 07 00 00 00"},
      {"list items not packed", "08 E9 07 10 02 18 03 22 02 61 62 28 FF 01 32 05 0D 07 00 00 00"},
      {"list items cut", "08 E9 07 10 02 18 03 22 02 61 62 28 FF 01 32 05 0A 03 07 00 00"},
      {"an unknown field in the list", "08 E9 07 10 02 18 03 22 02 61 62 28 FF 01 32 08 0A 04 07 00 00 00 10 01"},
      {"the list missing", "08 E9 07 10 02 18 03 22 02 61 62 28 FF 01"},
      {"start event missing", "10 02 18 03 22 02 61 62 28 FF 01 32 06 0A 04 07 00 00 00"},
      {"start event as a 64-bit word", "09 E9 03 00 00 00 00 00 00 10 02 18 03 22 02 61 62 28 FF 01 32 00"},
      {"block data longer than the input", "08 E9 07 10 02 18 03 22 09 61 62 28 FF 01 32 00"},
      {"two fields swapped", "10 02 08 E9 07 18 03 22 02 61 62 28 FF 01 32 06 0A 04 07 00 00 00"},
      {"the list before the block data", "08 E9 07 10 02 18 03 32 06 0A 04 07 00 00 00 22 02 61 62 28 FF 01"},
      {"fields out of order, all empty", "08 00 18 21 10 00 22 00 28 00 32 00"},
      {"start event wider than 64 bits", "08 FF FF E3 80 FF FF FF FF DE 6D 10 00 18 41 22 00 28 00 32 00"},
      {"duplicate count wider than 32 bits", "08 E9 07 10 02 18 FF FF FF FF 1F 22 02 61 62 28 FF 01 32 06 0A 04 07 00 00 00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(from_hex(c.hex));
  }
}

// For input that may or may not spell a valid record: either it is refused
// cleanly, or it is exactly the encoding of what was decoded. Nothing leaks.
void expect_refused_or_canonical(const Bytes &input) {
  IMACacheChunk record = sentinel_record();
  const int result = tidl_IMACacheChunk_decode_ext(&record, input.data(), input.size(), counted_alloc, counted_free, 0);
  if (result == TIDL_OK) {
    Bytes again(input.size() + 8);
    EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, again.data(), again.size(), nullptr, nullptr, 0),
              static_cast<int>(input.size()));
    again.resize(input.size());
    EXPECT_EQ(again, input);
    tidl_IMACacheChunk_free_ext(&record, counted_free, 0, nullptr);
  } else {
    EXPECT_EQ(result, TIDL_E_MALFORMED) << to_hex(input);
    expect_sentinel(record);
  }
  EXPECT_EQ(live_blocks(), 0u) << to_hex(input);
}

TEST(ChunkDecodeReject, RandomGarbage) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    Bytes input(rng() % 128);
    for (uint8_t &b : input) b = static_cast<uint8_t>(rng());
    expect_refused(input);
    if (HasFailure()) return;
  }
}

// Random tails behind the start of a real record get the parser deep into
// the message; a tail may happen to complete a record.
TEST(ChunkDecodeReject, RandomTailsBehindARealStart) {
  std::mt19937 rng(20240612);
  const Bytes small = from_hex(kSmallHex);
  for (int i = 0; i < 3000; ++i) {
    Bytes input(small.begin(), small.begin() + static_cast<long>(rng() % small.size()));
    for (size_t tail = rng() % 24; tail > 0; --tail) input.push_back(static_cast<uint8_t>(rng()));
    expect_refused_or_canonical(input);
    if (HasFailure()) return;
  }
}

TEST(ChunkDecodeReject, ChangedBytes) {
  const Bytes small = from_hex(kSmallHex);
  for (size_t at = 0; at < small.size(); ++at) {
    for (uint8_t mask : {0x01, 0x02, 0x40, 0x80, 0xFF}) {
      Bytes input = small;
      input[at] ^= mask;
      expect_refused_or_canonical(input);
    }
  }
}

// Every allocation of a decode failing in turn: out of memory is reported
// as such, and what was already allocated is given back.
TEST(ChunkDecodeReject, FailingAllocations) {
  const Bytes encoded = encode(kSmall);
  int nth = 0;
  for (;; ++nth) {
    ASSERT_LT(nth, 32) << "a decode should need only a few allocations";
    fail_allocation(nth);
    IMACacheChunk record = sentinel_record();
    const int result =
        tidl_IMACacheChunk_decode_ext(&record, encoded.data(), encoded.size(), counted_alloc, counted_free, 0);
    if (result == TIDL_OK) {
      expect_record(record, kSmall);
      tidl_IMACacheChunk_free_ext(&record, counted_free, 0, nullptr);
      break;
    }
    EXPECT_EQ(result, TIDL_E_NO_MEMORY) << "allocation " << nth;
    expect_sentinel(record);
    ASSERT_EQ(live_blocks(), 0u) << "allocation " << nth;
  }
  EXPECT_GE(nth, 2) << "the byte string and the list are allocated";
  fail_allocation(-1);
}

}  // namespace
