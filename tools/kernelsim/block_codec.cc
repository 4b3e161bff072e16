#include "block_codec.h"

#include <stdexcept>
#include <string>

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
  explicit MessageView(const Block &block) : records_(block.records.size()), pointers_(block.records.size()) {
    for (size_t i = 0; i < block.records.size(); ++i) {
      const Record &r = block.records[i];
      TolvaIma__ImaRecord &m = records_[i];
      tolva_ima__ima_record__init(&m);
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
      if (r.file_sig) {
        m.has_file_sig = 1;
        m.file_sig = view(*r.file_sig);
      }
      pointers_[i] = &m;
    }
    tolva_ima__ima_block__init(&block_);
    block_.has_block_number = 1;
    block_.block_number = block.number;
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
  MessageView(const MessageView &) = delete;
  MessageView &operator=(const MessageView &) = delete;

  TolvaIma__ImaBlock *block() { return &block_; }

 private:
  std::vector<TolvaIma__ImaRecord> records_;
  std::vector<TolvaIma__ImaRecord *> pointers_;
  TolvaIma__ImaTime time_{};
  TolvaIma__ImaBlock block_{};
};

template <typename Message, typename SizeFn, typename PackFn>
Bytes pack(const Message *message, SizeFn size_of, PackFn pack_into) {
  Bytes out(size_of(message));
  if (pack_into(message, out.data()) != out.size()) throw std::runtime_error("kernelsim: packing a block failed");
  return out;
}

size_t varint_size(size_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

Bytes pack_inner(const Block &block) {
  MessageView message(block);
  return pack(message.block(), tolva_ima__ima_block__get_packed_size, tolva_ima__ima_block__pack);
}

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

Bytes pad_to(Bytes file, size_t size) {
  constexpr uint8_t kUnknownField = (15 << 3) | 2;  // field 15, length-delimited
  for (size_t length_bytes = 1; length_bytes <= 5; ++length_bytes) {
    if (file.size() + 1 + length_bytes > size) break;
    const size_t payload = size - file.size() - 1 - length_bytes;
    if (varint_size(payload) != length_bytes) continue;
    file.push_back(kUnknownField);
    size_t rest = payload;
    for (; rest >= 0x80; rest >>= 7) file.push_back(static_cast<uint8_t>((rest & 0x7F) | 0x80));
    file.push_back(static_cast<uint8_t>(rest));
    file.resize(size, 0);
    return file;
  }
  throw std::invalid_argument("kernelsim: cannot pad a block of " + std::to_string(file.size()) + " bytes to " +
                              std::to_string(size));
}

}  // namespace kernelsim
