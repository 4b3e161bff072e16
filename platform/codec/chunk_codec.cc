// The chunk codec over the protobuf-c message tolva_cache.ImaCacheChunk.
//
// Encoding builds the message around the record's own storage and packs it;
// decoding unpacks with the caller's allocator and then moves the byte
// string and the list out of the message into the record, so the caller
// ends up owning exactly those two allocations.
#include "tolva/chunk_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "ima_cache_chunk.pb-c.h"

#if UINTPTR_MAX == UINT64_MAX
static_assert(offsetof(IMACacheChunk, start_event) == 0);
static_assert(offsetof(IMACacheChunk, caller_value) == 8);
static_assert(offsetof(IMACacheChunk, dup_name_count) == 16);
static_assert(offsetof(IMACacheChunk, block_data) == 24);
static_assert(offsetof(IMACacheChunk, block_data.data) == 32);
static_assert(offsetof(IMACacheChunk, present) == 40);
static_assert(offsetof(IMACacheChunk, dup_name_list_count) == 48);
static_assert(offsetof(IMACacheChunk, dup_name_list) == 56);
static_assert(sizeof(IMACacheChunk) == 64);
#endif

namespace {

using ChunkMessage = TolvaCache__ImaCacheChunk;
using ListMessage = TolvaCache__DupNameList;

constexpr uint64_t kMaxEncoded = TIDL_MAX_ENCODED_SIZE;
constexpr uint32_t kMaxPresent = 0xFF;

// protobuf-c's allocator interface over the caller's pair. Remembers a failed
// allocation, so that running out of memory is not reported as bad input.
class Memory {
 public:
  Memory(tidl_alloc_fn alloc, tidl_free_fn release) : alloc_(alloc), release_(release) {}
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  ProtobufCAllocator *allocator() { return &allocator_; }
  bool failed() const { return failed_; }

 private:
  static void *allocate_for(void *self, size_t size) {
    auto *memory = static_cast<Memory *>(self);
    void *p = memory->alloc_(size);
    if (p == nullptr) memory->failed_ = true;
    return p;
  }
  static void release_for(void *self, void *p) { static_cast<Memory *>(self)->release_(p); }

  tidl_alloc_fn alloc_;
  tidl_free_fn release_;
  bool failed_ = false;
  ProtobufCAllocator allocator_{&Memory::allocate_for, &Memory::release_for, this};
};

struct FreeUnpacked {
  ProtobufCAllocator *allocator;
  void operator()(ChunkMessage *message) const { tolva_cache__ima_cache_chunk__free_unpacked(message, allocator); }
};
using UnpackedChunk = std::unique_ptr<ChunkMessage, FreeUnpacked>;

// The varint at `at` of `bytes`, moving `at` past it; nothing when it runs
// off the end or holds more than 64 bits.
std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t &at) {
  constexpr unsigned kLastShift = 63;  // the tenth byte holds the top bit only
  uint64_t value = 0;
  for (unsigned shift = 0; shift <= kLastShift && at < bytes.size(); shift += 7) {
    const uint8_t byte = bytes[at++];
    if (shift == kLastShift && byte > 1) return std::nullopt;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// True when the top-level fields stand in the encoder's order, 1 to 6, and
// each number field holds on the wire exactly the value decoded from it.
// protobuf-c takes fields in any order and cuts a number too wide for its
// field; either can keep the input's size the re-encoding's.
bool fields_as_encoded(std::span<const uint8_t> bytes, const ChunkMessage &message) {
  constexpr uint64_t kVarint = 0;
  constexpr uint64_t kLengthDelimited = 2;
  // By field number less one; fields 4 and 6 are byte strings.
  const uint64_t numbers[] = {static_cast<uint64_t>(message.start_event), message.caller_value,
                              message.dup_name_count, 0, message.present};
  uint64_t field = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    const std::optional<uint64_t> key = read_varint(bytes, at);
    if (!key || (*key >> 3) != ++field) return false;
    const uint64_t wire_type = *key & 7;
    const std::optional<uint64_t> value = read_varint(bytes, at);
    if (!value) return false;
    if (wire_type == kLengthDelimited && (field == 4 || field == 6)) {
      if (*value > bytes.size() - at) return false;
      at += static_cast<size_t>(*value);
    } else if (wire_type != kVarint || field == 4 || field > 5 || *value != numbers[field - 1]) {
      return false;
    }
  }
  return field == 6;
}

// True when `message` is what the encoder writes for its contents in
// exactly the `bytes` it came from. Any repeated, unknown, over-long or
// trailing field makes the input longer than the re-encoding, so the length
// comparison rejects it; order and number widths are checked apart.
bool is_canonical(const ChunkMessage &message, std::span<const uint8_t> bytes) {
  const ListMessage *list = message.dup_name_list;
  return list != nullptr && message.base.n_unknown_fields == 0 && list->base.n_unknown_fields == 0 &&
         message.present <= kMaxPresent && tolva_cache__ima_cache_chunk__get_packed_size(&message) == bytes.size() &&
         fields_as_encoded(bytes, message);
}

// Hands the decoded storage over to `record`; the message keeps none of it.
void move_into(ChunkMessage &message, IMACacheChunk &record) {
  IMACacheChunk out{};
  out.start_event = message.start_event;
  out.caller_value = message.caller_value;
  out.dup_name_count = message.dup_name_count;
  out.block_data.len = message.block_data.len;
  out.block_data.data = message.block_data.data;
  out.present = static_cast<uint8_t>(message.present);
  out.dup_name_list_count = message.dup_name_list->n_items;
  out.dup_name_list = message.dup_name_list->items;
  message.block_data = ProtobufCBinaryData{0, nullptr};
  message.dup_name_list->n_items = 0;
  message.dup_name_list->items = nullptr;
  record = out;
}

}  // namespace

extern "C" int tidl_IMACacheChunk_encode_ext(const IMACacheChunk *record, void *buffer, size_t capacity,
                                             tidl_alloc_fn, tidl_free_fn, uint32_t flags) {
  if (record == nullptr || flags != 0 || (buffer == nullptr && capacity != 0)) return -1;
  const uint64_t data_len = record->block_data.len;
  const uint64_t list_count = record->dup_name_list_count;
  if ((data_len != 0 && record->block_data.data == nullptr) ||
      (list_count != 0 && record->dup_name_list == nullptr)) {
    return -1;
  }
  // Bounded before protobuf-c adds the parts up.
  if (data_len > kMaxEncoded || list_count > kMaxEncoded / 4) return -1;

  static uint8_t no_bytes = 0;
  ListMessage list = TOLVA_CACHE__DUP_NAME_LIST__INIT;
  list.n_items = static_cast<size_t>(list_count);
  list.items = record->dup_name_list;
  ChunkMessage message = TOLVA_CACHE__IMA_CACHE_CHUNK__INIT;
  message.start_event = record->start_event;
  message.caller_value = record->caller_value;
  message.dup_name_count = record->dup_name_count;
  message.block_data.len = static_cast<size_t>(data_len);
  message.block_data.data = data_len != 0 ? record->block_data.data : &no_bytes;
  message.present = record->present;
  message.dup_name_list = &list;

  const size_t size = tolva_cache__ima_cache_chunk__get_packed_size(&message);
  if (size > kMaxEncoded) return -1;
  if (size > capacity) return static_cast<int>(size);
  if (tolva_cache__ima_cache_chunk__pack(&message, static_cast<uint8_t *>(buffer)) != size) return -1;
  return static_cast<int>(size);
}

extern "C" int tidl_IMACacheChunk_decode_ext(IMACacheChunk *record, const void *buffer, size_t length,
                                             tidl_alloc_fn alloc, tidl_free_fn release, uint32_t flags) {
  if (record == nullptr || flags != 0 || (buffer == nullptr && length != 0)) return TIDL_E_INVALID;
  // free() can only stand in for the release of malloc'd memory.
  if (release == nullptr && alloc != nullptr && alloc != &std::malloc) return TIDL_E_INVALID;
  if (length > kMaxEncoded) return TIDL_E_MALFORMED;

  static const uint8_t no_bytes = 0;
  Memory memory(alloc != nullptr ? alloc : &std::malloc, release != nullptr ? release : &std::free);
  UnpackedChunk message(
      tolva_cache__ima_cache_chunk__unpack(memory.allocator(), length,
                                           length != 0 ? static_cast<const uint8_t *>(buffer) : &no_bytes),
      FreeUnpacked{memory.allocator()});
  if (message == nullptr) return memory.failed() ? TIDL_E_NO_MEMORY : TIDL_E_MALFORMED;
  if (!is_canonical(*message, {static_cast<const uint8_t *>(buffer), length})) return TIDL_E_MALFORMED;
  move_into(*message, *record);
  return TIDL_OK;
}

extern "C" int tidl_IMACacheChunk_free_ext(IMACacheChunk *record, tidl_free_fn release, uint32_t flags,
                                           void *reserved) {
  if (record == nullptr || flags != 0 || reserved != nullptr) return TIDL_E_INVALID;
  if (release == nullptr) release = &std::free;
  if (record->block_data.data != nullptr) release(record->block_data.data);
  if (record->dup_name_list != nullptr) release(record->dup_name_list);
  record->block_data.data = nullptr;
  record->block_data.len = 0;
  record->dup_name_list = nullptr;
  record->dup_name_list_count = 0;
  return TIDL_OK;
}
