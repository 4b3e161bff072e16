// Small helpers over the sysdb interface for the sysdb tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tolva/sysdb.h"

namespace imatest {

// Holds the result of one read: the status, the type reported back and a copy of the stored bytes.
struct Read {
  uint32_t status = 0;
  uint32_t type = 0;
  std::vector<uint8_t> value;
};

// sysdb_item_get with `expected` as the type on input; the copy is freed here.
inline Read read_item(sysdb_handle_t h, const std::string &path, uint32_t expected = 0) {
  Read out;
  // The type is passed in and out, so the expected type goes in and out.type ends up holding what
  // sysdb_item_get reports.
  out.type = expected;
  void *value = nullptr;
  uint32_t length = 0;
  out.status = sysdb_item_get(h, path.c_str(), &out.type, &value, &length, 0);
  // If no buffer comes back, value stays empty; otherwise length bytes are copied and the buffer
  // is released with std::free.
  if (value != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(value);
    out.value.assign(bytes, bytes + length);
    std::free(value);
  }
  return out;
}

inline uint32_t set_u32(sysdb_handle_t h, const std::string &path, uint32_t v) {
  // Stores the 4 bytes of v in host order, with SYSDB_SET_CREATE.
  return sysdb_item_set(h, path.c_str(), SYSDB_TYPE_U32, &v, sizeof v, SYSDB_SET_CREATE);
}

inline uint32_t set_text(sysdb_handle_t h, const std::string &path, const std::string &text) {
  // The length counts the terminating NUL, so "abc" is stored as 4 bytes, just as text_bytes
  // builds it for comparison.
  return sysdb_item_set(h, path.c_str(), SYSDB_TYPE_STRING, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                        SYSDB_SET_CREATE);
}

inline std::vector<uint8_t> bytes_of(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return {b, b + n};
}

inline std::vector<uint8_t> text_bytes(const std::string &text) { return bytes_of(text.c_str(), text.size() + 1); }

// Owns a binding for the length of a test.
class Bound {
 public:
  // The bind status is kept rather than checked, so each test decides whether a failed bind is an
  // error; the destructor unbinds in every case, and deleted copies keep it to one unbind per
  // bind.
  explicit Bound(const char *root = "/oper/test/") { status_ = _sysdb_bind(&h_, root, 0); }
  ~Bound() { _sysdb_unbind(h_); }
  Bound(const Bound &) = delete;
  Bound &operator=(const Bound &) = delete;
  sysdb_handle_t get() const { return h_; }
  uint32_t status() const { return status_; }

 private:
  sysdb_handle_t h_ = nullptr;
  uint32_t status_ = 0;
};

}  // namespace imatest
