/*
 * Checks item values against their type and converts integers between the caller's host byte order
 * and a little-endian stored form. Both directions first check that the bytes fit the type and
 * copy them whole. For integer types they then overwrite that copy in place with the reordered
 * value; strings pass through unchanged.
 */
#include "sysdb/value.h"

#include <algorithm>
#include <cstring>

#include "tolva/cerr.h"
#include "tolva/sysdb.h"

namespace tolva::sysdb {
namespace {

// Zero marks a type with no fixed integer width, which value_fits_type rejects unless it is a
// string.
size_t integer_width(uint32_t type) {
  switch (type) {
    case SYSDB_TYPE_U32:
      return sizeof(uint32_t);
    case SYSDB_TYPE_U64:
      return sizeof(uint64_t);
    default:
      return 0;
  }
}

uint64_t load_host(std::span<const uint8_t> bytes) {
  if (bytes.size() == sizeof(uint32_t)) {
    uint32_t v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  uint64_t v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

void store_host(uint64_t value, std::span<uint8_t> out) {
  if (out.size() == sizeof(uint32_t)) {
    const auto v = static_cast<uint32_t>(value);
    std::memcpy(out.data(), &v, sizeof v);
  } else {
    std::memcpy(out.data(), &value, sizeof value);
  }
}

uint64_t load_le(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  // Walks from the last byte down, so bytes {0x01,0x02,0x00,0x00} give 0x201.
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

void store_le(uint64_t value, std::span<uint8_t> out) {
  for (uint8_t &byte : out) {
    byte = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

bool value_fits_type(uint32_t type, std::span<const uint8_t> bytes) {
  if (type == SYSDB_TYPE_STRING) {
    // A valid string holds exactly one NUL, as its last byte.
    return !bytes.empty() && bytes.back() == 0 && std::find(bytes.begin(), bytes.end() - 1, 0) == bytes.end() - 1;
  }
  const size_t width = integer_width(type);
  return width != 0 && bytes.size() == width;
}

uint32_t encode_value(uint32_t type, std::span<const uint8_t> caller, std::vector<uint8_t> &stored) {
  if (!value_fits_type(type, caller)) return CERR_INVALID_ARGUMENT;
  stored.assign(caller.begin(), caller.end());
  // store_le fills all of stored, which assign already sized to the caller's width.
  if (integer_width(type) != 0) store_le(load_host(caller), stored);
  return CERR_OK;
}

uint32_t decode_value(uint32_t type, std::span<const uint8_t> stored, std::vector<uint8_t> &caller) {
  if (!value_fits_type(type, stored)) return CERR_DB_CORRUPT;
  caller.assign(stored.begin(), stored.end());
  if (integer_width(type) != 0) store_host(load_le(stored), caller);
  return CERR_OK;
}

}  // namespace tolva::sysdb
