// Item values: the checks of a value against its type, and the change
// between the caller's form (host-order integers) and the stored form
// (little-endian integers). Strings are the same in both: bytes and their NUL.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolva::sysdb {

// True when `bytes` is a well-formed value of `type`.
bool value_fits_type(uint32_t type, std::span<const uint8_t> bytes);

// Caller's form to stored form; CERR_INVALID_ARGUMENT when the value does
// not fit its type.
uint32_t encode_value(uint32_t type, std::span<const uint8_t> caller, std::vector<uint8_t> &stored);

// Stored form to caller's form; CERR_DB_CORRUPT when the stored value does
// not fit its type.
uint32_t decode_value(uint32_t type, std::span<const uint8_t> stored, std::vector<uint8_t> &caller);

}  // namespace tolva::sysdb
