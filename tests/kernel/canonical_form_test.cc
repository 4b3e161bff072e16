// The canonical-form check against protobuf-c itself: for every row the
// check's answer is the one protobuf-c gives (the bytes unpack without an
// unknown field and pack back to exactly themselves).
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "block_codec.h"
#include "kernel/canonical_form.h"
#include "kernel_test_support.h"
#include "kernelsim.h"
#include "support/kernel_blocks.h"

namespace {

using kerneltest::Bytes;
using kernelsim::FormAlteration;

// Wire pieces, written by hand so that a row can hold any form.
Bytes cat(std::initializer_list<Bytes> parts) {
  // Joins the pieces in the order given.
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Minimal base-128 form, low seven bits first, with the high bit set on every byte but the last:
// 300 gives 0xAC 0x02. Over-long forms therefore have to be written through raw_field.
Bytes varint(uint64_t value) {
  Bytes out;
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
  out.push_back(static_cast<uint8_t>(value));
  return out;
}
// The key is number << 3 with wire type 0 (varint); it fits in one byte only for field numbers 1
// to 15, which are all that the rows use.
Bytes field(int number, uint64_t value) { return cat({{static_cast<uint8_t>(number << 3)}, varint(value)}); }
// Same key, but the value bytes are taken as given, so a row can hold non-minimal or out-of-range
// varints.
Bytes raw_field(int number, Bytes value_bytes) { return cat({{static_cast<uint8_t>(number << 3)}, value_bytes}); }
// Wire type 2: a length varint, then the payload.
Bytes nested(int number, const Bytes &payload) {
  return cat({{static_cast<uint8_t>(number << 3 | 2)}, varint(payload.size()), payload});
}
// The string's bytes alone, with no terminator.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// A signed block around `inner`.
Bytes signed_block(const Bytes &inner) { return nested(2, inner); }

// canonical is the answer expected from both the library's check and protobuf-c's round trip.
struct Row {
  const char *name;
  Bytes bytes;
  bool canonical;
};

class CanonicalForm : public testing::Test {
 protected:
  // Boots a signing simulator with a fixed seed and publishes one block; the kernel rows read
  // their blocks from it.
  void SetUp() override {
    kernelsim::Options options;
    options.sign = true;
    options.seed = 3;
    sim_.emplace(options);
    sim_->boot();
    sim_->publish(1);
  }
  std::optional<kernelsim::KernelSim> sim_;
};

TEST_F(CanonicalForm, AgreesWithProtobufC) {
  const Bytes block1 = kerneltest::block_file(1);
  // One record with fields 1 and 2 and a nested path string; rows place it in or apart from other
  // fields.
  const Bytes record = cat({field(1, 1001), field(2, 10), nested(6, text("/usr/bin/true"))});
  // Standard protobuf writes a negative int32 as a ten-byte varint, so UINT64_MAX is the form that
  // packs back exactly, while the five-byte -1 further down does not.
  const std::vector<Row> rows = {
      // What the kernel writes.
      {"kernel block", block1, true},
      {"boot aggregate block", kerneltest::block_file(0), true},
      {"unsigned block -1", kerneltest::block_file(-1), true},
      {"nothing at all", {}, true},
      {"empty sign and empty records", cat({nested(1, {}), signed_block(cat({nested(4, {}), nested(4, {})}))}), true},
      {"block number -1 in ten bytes", signed_block(field(1, UINT64_MAX)), true},
      {"largest block number", signed_block(field(1, INT32_MAX)), true},
      // Each way out of that form, on the kernel's own block.
      {"unknown field", kernelsim::altered_form(block1, FormAlteration::unknown_field), false},
      {"repeated field", kernelsim::altered_form(block1, FormAlteration::repeated_field), false},
      {"over-long varint", kernelsim::altered_form(block1, FormAlteration::long_varint), false},
      {"string holding a NUL", kernelsim::altered_form(block1, FormAlteration::nul_in_string), false},
      {"trailing bytes", kernelsim::altered_form(block1, FormAlteration::trailing_bytes), false},
      {"fields out of order", kernelsim::altered_form(block1, FormAlteration::out_of_order), false},
      // Numbers protobuf-c cuts or widens.
      {"block number -1 in five bytes", signed_block(raw_field(1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})), false},
      {"block number past 31 bits", signed_block(field(1, 0x80000000u)), false},
      {"seqno past 32 bits", signed_block(nested(4, field(1, uint64_t{1} << 32))), false},
      {"seconds past 64 bits",
       signed_block(nested(3, raw_field(1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}))), false},
      {"length longer than needed", cat({{0x0A, 0x81, 0x00}, text("s")}), false},
      {"key longer than needed", cat({{0x8A, 0x00, 0x01}, text("s")}), false},
      // Fields protobuf-c would keep aside or refuse.
      {"unknown field in a record", signed_block(nested(4, cat({record, nested(9, text("x"))}))), false},
      {"known field on another wire type", signed_block(nested(1, text("1"))), false},
      {"records apart", signed_block(cat({nested(4, record), nested(3, field(1, 5)), nested(4, record)})), false},
      {"creation time twice", signed_block(cat({nested(3, field(1, 5)), nested(3, field(2, 6))})), false},
      {"length past the end", Bytes{0x0A, 0x05, 0x01}, false},
      {"a zero byte after the block", cat({block1, {0x00}}), false},
  };
  // Each row is checked both ways, and both must give row.canonical; the extra message shows when
  // protobuf-c is the side that disagrees.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(imacache::is_canonical_signed_block(row.bytes), row.canonical);
    EXPECT_EQ(imatest::packs_back_exactly(row.bytes), row.canonical) << "protobuf-c disagrees";
  }
}

}  // namespace
