/*
 * Backs the codec tests. Chunk values become IMACacheChunk views that borrow their vectors, and
 * these are encoded by a size query followed by an exact write or compared field by field with a
 * decoded record. A sentinel record with fixed values and fixed addresses shows whether a failed
 * decode wrote anything. counted_alloc and counted_free keep a set of live pointers, so a test can
 * see that decode and free balance and can count frees of pointers never handed out. A countdown
 * set by fail_allocation makes one chosen allocation return null.
 */
#include "codec_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace codectest {

IMACacheChunk Chunk::view() const {
  IMACacheChunk r{};
  r.start_event = start_event;
  r.caller_value = caller_value;
  r.dup_name_count = dup_name_count;
  r.block_data.len = data.size();
  // Empty vectors map to null pointers, matching what expect_record requires of an empty decoded
  // list. The const_cast only lets encode read the storage.
  r.block_data.data = data.empty() ? nullptr : const_cast<uint8_t *>(data.data());
  r.present = present;
  r.dup_name_list_count = list.size();
  r.dup_name_list = list.empty() ? nullptr : const_cast<uint32_t *>(list.data());
  return r;
}

void expect_record(const IMACacheChunk &got, const Chunk &want) {
  EXPECT_EQ(got.start_event, want.start_event);
  EXPECT_EQ(got.caller_value, want.caller_value);
  EXPECT_EQ(got.dup_name_count, want.dup_name_count);
  EXPECT_EQ(got.present, want.present);
  ASSERT_EQ(got.block_data.len, want.data.size());
  if (!want.data.empty()) {
    ASSERT_NE(got.block_data.data, nullptr);
    EXPECT_EQ(std::memcmp(got.block_data.data, want.data.data(), want.data.size()), 0);
  }
  ASSERT_EQ(got.dup_name_list_count, want.list.size());
  if (want.list.empty()) {
    EXPECT_EQ(got.dup_name_list, nullptr);
  } else {
    ASSERT_NE(got.dup_name_list, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(got.dup_name_list, got.dup_name_list + got.dup_name_list_count), want.list);
  }
}

Bytes encode(const Chunk &chunk) {
  const IMACacheChunk record = chunk.view();
  const int need = tidl_IMACacheChunk_encode_ext(&record, nullptr, 0, nullptr, nullptr, 0);
  EXPECT_GT(need, 0);
  if (need <= 0) return {};
  Bytes out(static_cast<size_t>(need));
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, out.data(), out.size(), nullptr, nullptr, 0), need);
  return out;
}

Bytes from_hex(const std::string &hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  // Digits are taken in pairs, so an odd trailing digit is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const Bytes &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

namespace {

// Only the addresses of these two matter: expect_sentinel compares pointers, not contents.
uint8_t g_sentinel_byte;
uint32_t g_sentinel_item;

// A function-local static, so the set exists before the first allocation whatever the
// initialisation order.
std::set<void *> &live() {
  static std::set<void *> blocks;
  return blocks;
}
size_t g_foreign = 0;
int g_fail_in = -1;

}  // namespace

IMACacheChunk sentinel_record() {
  IMACacheChunk r{};
  r.start_event = 42;
  r.caller_value = 43;
  r.dup_name_count = 44;
  r.block_data.len = 1;
  r.block_data.data = &g_sentinel_byte;
  r.present = 45;
  r.dup_name_list_count = 1;
  r.dup_name_list = &g_sentinel_item;
  return r;
}

void expect_sentinel(const IMACacheChunk &r) {
  EXPECT_EQ(r.start_event, 42);
  EXPECT_EQ(r.caller_value, 43u);
  EXPECT_EQ(r.dup_name_count, 44u);
  EXPECT_EQ(r.block_data.len, 1u);
  EXPECT_EQ(r.block_data.data, &g_sentinel_byte);
  EXPECT_EQ(r.present, 45);
  EXPECT_EQ(r.dup_name_list_count, 1u);
  EXPECT_EQ(r.dup_name_list, &g_sentinel_item);
}

void *counted_alloc(size_t size) {
  // fail_allocation(2) lets two allocations succeed and fails the third. The counter then sits at
  // -1, so later allocations succeed again.
  if (g_fail_in >= 0 && g_fail_in-- == 0) return nullptr;
  void *p = std::malloc(size);
  if (p != nullptr) live().insert(p);
  return p;
}

void counted_free(void *p) {
  if (p == nullptr) return;
  if (live().erase(p) == 0) {
    ++g_foreign;  // not ours: leave it alone rather than corrupt the heap
    return;
  }
  std::free(p);
}

size_t live_blocks() { return live().size(); }
size_t foreign_frees() { return g_foreign; }
void fail_allocation(int nth) { g_fail_in = nth; }

}  // namespace codectest
