/*
 * Packs simulator Blocks into protobuf-c's encoding and rewrites packed block files byte by byte.
 * MessageView builds protobuf-c structs that point into a Block, so pack_inner and pack_signed
 * encode it without copying its byte strings. The Block must outlive the view. For altered_form,
 * fields_of splits a message into its top-level fields, a change edits the inner block's field
 * list, and message_of joins the fields again, recomputing lengths. pad_to appends a zero-filled
 * unknown field whose length prefix is chosen so that the total comes out exact.
 */
#include "block_codec.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "tolva_ima.pb-c.h"

namespace kernelsim {
namespace {

// protobuf-c wants mutable pointers; it only reads them while packing.
ProtobufCBinaryData view(const Bytes &bytes) {
  return ProtobufCBinaryData{bytes.size(), const_cast<uint8_t *>(bytes.data())};
}
char *view(const std::string &text) { return const_cast<char *>(text.c_str()); }

// The protobuf-c form of a Block, pointing into it; valid while it lives.
class MessageView {
 public:
  // Both vectors are sized once, before any address is taken, so the pointers in pointers_ and
  // block_ stay valid.
  explicit MessageView(const Block &block) : records_(block.records.size()), pointers_(block.records.size()) {
    for (size_t i = 0; i < block.records.size(); ++i) {
      const Record &r = block.records[i];
      TolvaIma__ImaRecord &m = records_[i];
      tolva_ima__ima_record__init(&m);
      // seqno is marked present only when the record has one, so a record without it packs without
      // the field.
      m.has_seqno = r.seqno.has_value();
      m.seqno = r.seqno.value_or(0);
      m.has_pcr = 1;
      m.pcr = r.pcr;
      m.has_template_hash = 1;
      m.template_hash = view(r.template_hash);
      m.template_name = view(r.template_name);
      m.has_file_hash = 1;
      m.file_hash = view(r.file_hash);
      m.file_name = view(r.file_name);
      // An absent file_sig leaves the field unset, so it is not packed.
      if (r.file_sig) {
        m.has_file_sig = 1;
        m.file_sig = view(*r.file_sig);
      }
      pointers_[i] = &m;
    }
    tolva_ima__ima_block__init(&block_);
    block_.has_block_number = 1;
    block_.block_number = block.number;
    // hash and creation_time are likewise left out when absent; block 0 and block -1 are built
    // without a hash.
    if (block.hash) {
      block_.has_hash = 1;
      block_.hash = view(*block.hash);
    }
    if (block.creation_time) {
      tolva_ima__ima_time__init(&time_);
      time_.has_seconds = 1;
      time_.seconds = block.creation_time->seconds;
      time_.has_nanos = 1;
      time_.nanos = block.creation_time->nanos;
      block_.creation_time = &time_;
    }
    block_.n_records = pointers_.size();
    block_.records = pointers_.data();
  }
  // Copying is deleted because block_ and pointers_ hold addresses of this object's own members,
  // which a copy would still point at.
  MessageView(const MessageView &) = delete;
  MessageView &operator=(const MessageView &) = delete;

  TolvaIma__ImaBlock *block() { return &block_; }

 private:
  std::vector<TolvaIma__ImaRecord> records_;
  std::vector<TolvaIma__ImaRecord *> pointers_;
  TolvaIma__ImaTime time_{};
  TolvaIma__ImaBlock block_{};
};

// The buffer is sized by the packed size, and the result must fill exactly that many bytes.
template <typename Message, typename SizeFn, typename PackFn>
Bytes pack(const Message *message, SizeFn size_of, PackFn pack_into) {
  Bytes out(size_of(message));
  if (pack_into(message, out.data()) != out.size()) throw std::runtime_error("kernelsim: packing a block failed");
  return out;
}

// The top-level fields of a message in protobuf-c's form: one-byte keys,
// varints and length-delimited values only.
struct Field {
  // Field number times 8 plus wire type, in a single byte, so only field numbers up to 15 fit.
  uint8_t key = 0;
  Bytes value;  // varint: its bytes; length-delimited: the payload
};

constexpr uint8_t kVarintWire = 0;
constexpr uint8_t kLengthDelimitedWire = 2;

// Reads 7-bit groups, lowest first, from `at` and advances it. Throws when the bytes run out or
// ten bytes all carry the continuation bit. Example: 0xAC 0x02 gives 44 + (2 << 7) = 300.
size_t read_varint(const Bytes &bytes, size_t &at) {
  size_t value = 0;
  for (unsigned shift = 0; at < bytes.size() && shift < 64; shift += 7) {
    const uint8_t byte = bytes[at++];
    value |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  throw std::invalid_argument("kernelsim: bad varint");
}

// The reverse of read_varint: 300 becomes 0xAC 0x02, and any value below 0x80 is a single byte.
void write_varint(Bytes &out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
  out.push_back(static_cast<uint8_t>(value));
}

// Each key is taken as one byte. Only wire types 0 and 2 are accepted; any other type throws.
std::vector<Field> fields_of(const Bytes &message) {
  std::vector<Field> out;
  size_t at = 0;
  while (at < message.size()) {
    Field field;
    field.key = message[at++];
    const size_t start = at;
    if ((field.key & 7) == kVarintWire) {
      (void)read_varint(message, at);
      field.value.assign(message.begin() + static_cast<std::ptrdiff_t>(start),
                         message.begin() + static_cast<std::ptrdiff_t>(at));
    } else if ((field.key & 7) == kLengthDelimitedWire) {
      const size_t length = read_varint(message, at);
      // The length is compared with the remaining byte count rather than by adding it to at, so a
      // huge length cannot wrap past the check.
      if (length > message.size() - at) throw std::invalid_argument("kernelsim: bad length");
      field.value.assign(message.begin() + static_cast<std::ptrdiff_t>(at),
                         message.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    } else {
      throw std::invalid_argument("kernelsim: unexpected wire type");
    }
    out.push_back(std::move(field));
  }
  return out;
}

// Only length-delimited fields get a new length prefix, computed from the possibly edited value;
// varint bytes are copied as stored.
Bytes message_of(const std::vector<Field> &fields) {
  Bytes out;
  for (const Field &field : fields) {
    out.push_back(field.key);
    if ((field.key & 7) == kLengthDelimitedWire) write_varint(out, field.value.size());
    out.insert(out.end(), field.value.begin(), field.value.end());
  }
  return out;
}

constexpr uint8_t key_of(int number, uint8_t wire) { return static_cast<uint8_t>(number << 3 | wire); }

// These are the signed block's inner-block field, and the inner block's number and record fields.
// The last is a record's file-name field, as the alterations below use them.
constexpr uint8_t kInnerBlockKey = key_of(2, kLengthDelimitedWire);
constexpr uint8_t kBlockNumberKey = key_of(1, kVarintWire);
constexpr uint8_t kRecordKey = key_of(4, kLengthDelimitedWire);
constexpr uint8_t kFileNameKey = key_of(6, kLengthDelimitedWire);

// The inner block of `outer` changed by `change`, put back in its place.
template <typename Change>
Bytes with_inner_changed(const Bytes &file, Change change) {
  // Only the first inner-block field is changed; later ones, such as the empty one trailing_bytes
  // adds, pass through unchanged.
  std::vector<Field> outer = fields_of(file);
  for (Field &field : outer) {
    if (field.key != kInnerBlockKey) continue;
    std::vector<Field> inner = fields_of(field.value);
    change(inner);
    field.value = message_of(inner);
    return message_of(outer);
  }
  throw std::invalid_argument("kernelsim: no inner block to alter");
}

// Returns the first block-number field in the list.
Field &block_number_field(std::vector<Field> &inner) {
  for (Field &field : inner) {
    if (field.key == kBlockNumberKey) return field;
  }
  throw std::invalid_argument("kernelsim: no block number to alter");
}

// The byte count write_varint would use: 127 takes 1 byte, 128 takes 2, 16383 takes 2 and 16384
// takes 3.
size_t varint_size(size_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// The view lives only for this call; the returned bytes own their data.
Bytes pack_inner(const Block &block) {
  MessageView message(block);
  return pack(message.block(), tolva_ima__ima_block__get_packed_size, tolva_ima__ima_block__pack);
}

// The outer message points at the view's inner block, so both are packed in one buffer.
Bytes pack_signed(const Block &block, const std::optional<Bytes> &sign) {
  MessageView message(block);
  TolvaIma__ImaSignedBlock outer;
  tolva_ima__ima_signed_block__init(&outer);
  if (sign) {
    outer.has_sign = 1;
    outer.sign = view(*sign);
  }
  outer.block = message.block();
  return pack(&outer, tolva_ima__ima_signed_block__get_packed_size, tolva_ima__ima_signed_block__pack);
}

// Tries length prefixes of 1 to 5 bytes and keeps the first whose varint matches the payload it
// leaves. Example: a 100-byte file padded to 300 leaves a payload of 198 with a 1-byte prefix, but
// 198 needs 2 bytes. With a 2-byte prefix the payload is 197 (0xC5 0x01), which fits.
Bytes pad_to(Bytes file, size_t size) {
  constexpr uint8_t kUnknownField = (15 << 3) | 2;  // field 15, length-delimited
  for (size_t length_bytes = 1; length_bytes <= 5; ++length_bytes) {
    // A longer prefix only needs more room, so once this one does not fit none will. A file
    // already within two bytes of `size`, or larger, throws.
    if (file.size() + 1 + length_bytes > size) break;
    const size_t payload = size - file.size() - 1 - length_bytes;
    if (varint_size(payload) != length_bytes) continue;
    file.push_back(kUnknownField);
    size_t rest = payload;
    for (; rest >= 0x80; rest >>= 7) file.push_back(static_cast<uint8_t>((rest & 0x7F) | 0x80));
    file.push_back(static_cast<uint8_t>(rest));
    // The payload bytes are the zeros added by resize.
    file.resize(size, 0);
    return file;
  }
  throw std::invalid_argument("kernelsim: cannot pad a block of " + std::to_string(file.size()) + " bytes to " +
                              std::to_string(size));
}

Bytes altered_form(const Bytes &file, FormAlteration kind) {
  switch (kind) {
    case FormAlteration::unknown_field: {
      Bytes out = file;
      // Key for field 15, length-delimited, then a length of 4 and four payload bytes.
      const Bytes extra = {key_of(15, kLengthDelimitedWire), 4, 'm', 'o', 'r', 'e'};
      out.insert(out.end(), extra.begin(), extra.end());
      return out;
    }
    case FormAlteration::repeated_field:
      return with_inner_changed(file, [](std::vector<Field> &inner) {
        // Number 77 goes before the real field, so a decoder that keeps the last occurrence still
        // reads the original number.
        Field other{kBlockNumberKey, {}};
        write_varint(other.value, 77);
        inner.insert(inner.begin(), std::move(other));
      });
    case FormAlteration::long_varint:
      return with_inner_changed(file, [](std::vector<Field> &inner) {
        Bytes &number = block_number_field(inner).value;
        // read_varint stops after ten bytes, so the field cannot grow past that.
        if (number.size() >= 10) throw std::invalid_argument("kernelsim: block number already ten bytes");
        // Sets the continuation bit on the last byte and adds a zero group. The value stays the
        // same and only gets a byte longer: 5 (0x05) becomes 0x85 0x00.
        number.back() |= 0x80;
        number.push_back(0);
      });
    case FormAlteration::nul_in_string:
      return with_inner_changed(file, [](std::vector<Field> &inner) {
        for (Field &record : inner) {
          if (record.key != kRecordKey) continue;
          std::vector<Field> parts = fields_of(record.value);
          for (Field &part : parts) {
            if (part.key != kFileNameKey) continue;
            // Added to the first file name in any record; message_of then recomputes the record's
            // length, and with_inner_changed recomputes the inner block's.
            const Bytes hidden = {0, 'h', 'i', 'd', 'd', 'e', 'n'};
            part.value.insert(part.value.end(), hidden.begin(), hidden.end());
            record.value = message_of(parts);
            return;
          }
        }
        throw std::invalid_argument("kernelsim: no file name to alter");
      });
    case FormAlteration::trailing_bytes: {
      Bytes out = file;
      // A second inner-block field with length 0, after everything else in the file.
      out.push_back(kInnerBlockKey);
      out.push_back(0);
      return out;
    }
    case FormAlteration::out_of_order:
      return with_inner_changed(file, [](std::vector<Field> &inner) {
        if (inner.size() < 2) throw std::invalid_argument("kernelsim: too few fields to reorder");
        std::swap(inner[0], inner[1]);
      });
  }
  // Reached only for a value outside the enum's named cases.
  throw std::invalid_argument("kernelsim: unknown alteration");
}

}  // namespace kernelsim
