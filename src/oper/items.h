// A writer's list of items and the one loop that writes it.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "oper/session.h"
#include "oper/tree.h"

namespace imacache::oper {

// A typed value as the database takes it: u32 (type 1), u64 (type 2) or a
// NUL-terminated string (type 3, stored with its NUL). A null string is
// refused by the database and so fails its write.
class Value {
 public:
  static Value u32(uint32_t v) { return Value(v); }
  static Value u64(uint64_t v) { return Value(v); }
  static Value text(const char *v) { return Value(v); }

  uint32_t type() const;
  const void *data() const;
  uint32_t length() const;

 private:
  template <typename T>
  explicit Value(T v) : held_(v) {}
  std::variant<uint32_t, uint64_t, const char *> held_;
};

struct Item {
  Place place;
  const char *leaf;
  Value value;
};

// Runs the frame around writing `items` in order; stops at the first write
// that fails. Returns the status.
uint32_t publish_items(const char *caller, const Frame &frame, std::span<const Item> items);

}  // namespace imacache::oper
