// A one-pass scan of the kernel block messages (platform/proto/tolva_ima.proto)
// against protobuf-c's packing rules. Every field of these messages has a
// number below 16, so its key is one byte: a key of more bytes names an
// unknown field or is longer than needed, and is refused either way.
#include "kernel/canonical_form.h"

#include <array>
#include <cstring>

namespace imacache {
namespace {

enum class Type : uint8_t { none, u32, u64, i32, bytes, text, block, time, record };

constexpr uint8_t kVarint = 0;
constexpr uint8_t kLengthDelimited = 2;
constexpr unsigned kMaxVarintBytes = 10;
constexpr int kLastField = 7;

// A message's fields by number; `repeated` is the one field that may stand
// several times in a row (0: none).
struct Message {
  std::array<Type, kLastField + 1> fields;
  uint8_t repeated;
};

constexpr Message kSignedBlock{{Type::none, Type::bytes, Type::block}, 0};
constexpr Message kBlock{{Type::none, Type::i32, Type::bytes, Type::time, Type::record}, 4};
constexpr Message kTime{{Type::none, Type::u64, Type::u32}, 0};
constexpr Message kRecord{
    {Type::none, Type::u32, Type::u32, Type::bytes, Type::text, Type::bytes, Type::text, Type::bytes}, 0};

// The 64 bits protobuf-c packs for the int32 whose low bits are `low`.
constexpr uint64_t sign_extended(uint32_t low) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(low)));
}

constexpr uint8_t wire_type_of(Type type) {
  switch (type) {
    case Type::u32:
    case Type::u64:
    case Type::i32:
      return kVarint;
    default:
      return kLengthDelimited;
  }
}

class Scanner {
 public:
  // `view`, when given, receives the parts of the signed block it scans.
  Scanner(const uint8_t *at, const uint8_t *end, CanonicalView *view = nullptr) : at_(at), end_(end), view_(view) {}

  bool message(const Message &message) {
    int last = 0;
    while (at_ != end_) {
      const uint8_t key = *at_++;
      const int field = key >> 3;
      if (field < 1 || field > kLastField) return false;  // also a key of several bytes
      const Type type = message.fields[static_cast<size_t>(field)];
      if (type == Type::none || (key & 7) != wire_type_of(type)) return false;
      if (field < last || (field == last && field != message.repeated)) return false;
      last = field;
      const uint8_t *begin = at_;
      if (!value(type)) return false;
      if (view_ != nullptr) note(message, field, type, begin);
    }
    return true;
  }

 private:
  // The shortest form of a value within 64 bits.
  bool varint(uint64_t &value) {
    uint64_t v = 0;
    for (unsigned i = 0; i < kMaxVarintBytes && at_ != end_; ++i) {
      const uint8_t byte = *at_++;
      v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) != 0) continue;
      if (i > 0 && byte == 0) return false;                    // a longer form than needed
      if (i == kMaxVarintBytes - 1 && byte > 1) return false;  // bits beyond 64
      value = v;
      return true;
    }
    return false;
  }

  // A length and the bytes it covers, which must be there.
  bool length_delimited(const uint8_t *&begin, const uint8_t *&end) {
    uint64_t length = 0;
    if (!varint(length) || length > static_cast<uint64_t>(end_ - at_)) return false;
    begin = at_;
    end = at_ + length;
    at_ = end;
    return true;
  }

  bool nested(const Message &message) {
    const uint8_t *begin = nullptr;
    const uint8_t *end = nullptr;
    // The inner block and its records hold parts of the view.
    CanonicalView *view = &message == &kBlock || &message == &kRecord ? view_ : nullptr;
    return length_delimited(begin, end) && Scanner(begin, end, view).message(message);
  }

  // The value of `field` just scanned from `begin` (its length first, for
  // a length-delimited one).
  void note(const Message &message, int field, Type type, const uint8_t *begin) {
    if (&message == &kSignedBlock && (type == Type::bytes || type == Type::block)) {
      Scanner again(begin, at_);
      const uint8_t *from = nullptr;
      const uint8_t *to = nullptr;
      (void)again.length_delimited(from, to);
      const std::span<const uint8_t> part(from, static_cast<size_t>(to - from));
      if (type == Type::bytes) {
        view_->sign = part;
      } else {
        view_->block = part;
        view_->has_block = true;
      }
    } else if (&message == &kBlock && field == 1) {
      Scanner again(begin, at_);
      uint64_t number = 0;
      (void)again.varint(number);
      view_->block_number = static_cast<int32_t>(static_cast<uint32_t>(number));
    } else if (&message == &kBlock && field == 2) {
      Scanner again(begin, at_);
      const uint8_t *from = nullptr;
      const uint8_t *to = nullptr;
      (void)again.length_delimited(from, to);
      view_->hash = std::span<const uint8_t>(from, static_cast<size_t>(to - from));
    } else if (&message == &kBlock && field == 4) {
      ++view_->records;
    } else if (&message == &kRecord && field == 1 && view_->records == 0) {
      Scanner again(begin, at_);
      uint64_t seqno = 0;
      (void)again.varint(seqno);
      view_->first_seqno = static_cast<uint32_t>(seqno);
    } else if (&message == &kRecord && field == 5 && view_->records < view_->with_file_hash.size()) {
      view_->with_file_hash.set(view_->records);
    }
  }

  bool value(Type type) {
    uint64_t number = 0;
    const uint8_t *begin = nullptr;
    const uint8_t *end = nullptr;
    switch (type) {
      case Type::u32:
        return varint(number) && number <= UINT32_MAX;
      case Type::u64:
        return varint(number);
      case Type::i32:
        // protobuf-c keeps the low 32 bits and packs a negative value as
        // its sign extension to 64 bits.
        return varint(number) && number == sign_extended(static_cast<uint32_t>(number));
      case Type::bytes:
        return length_delimited(begin, end);
      case Type::text:
        // Packed again up to its first NUL only.
        return length_delimited(begin, end) &&
               std::memchr(begin, 0, static_cast<size_t>(end - begin)) == nullptr;
      case Type::block:
        return nested(kBlock);
      case Type::time:
        return nested(kTime);
      case Type::record:
        return nested(kRecord);
      case Type::none:
        break;
    }
    return false;
  }

  const uint8_t *at_;
  const uint8_t *end_;
  CanonicalView *view_;
};

}  // namespace

bool is_canonical_signed_block(std::span<const uint8_t> bytes) noexcept {
  return Scanner(bytes.data(), bytes.data() + bytes.size()).message(kSignedBlock);
}

std::optional<CanonicalView> canonical_signed_block(std::span<const uint8_t> bytes) noexcept {
  CanonicalView view;
  if (!Scanner(bytes.data(), bytes.data() + bytes.size(), &view).message(kSignedBlock)) return std::nullopt;
  return view;
}

}  // namespace imacache
