/*
 * Rebuilds kernel binary measurement-list entries from cached records. template_data turns an
 * ima-ng or ima-sig record into template data, and binary_list_entry frames that data with the
 * PCR, a SHA-1 template digest and the template name. The data has to be built first because the
 * digest may be hashed from it.
 */
#include "measurement_list.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace imacli {
namespace {

constexpr size_t kSha1Size = 20;

void append_u32(Bytes &out, size_t value) {
  const auto v = static_cast<uint32_t>(value);
  // The bytes are copied from the value's own memory, so they come out in host byte order; a
  // length over 32 bits keeps only its low 32.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&v);  // host order, as the kernel writes it
  out.insert(out.end(), bytes, bytes + sizeof v);
}

void append(Bytes &out, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (size != 0) out.insert(out.end(), bytes, bytes + size);
}

bool all_zero(const ProtobufCBinaryData &data) {
  return std::all_of(data.data, data.data + data.len, [](uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<Bytes> template_data(const TolvaIma__ImaRecord &record, std::string &why) {
  const std::string_view name = record.template_name != nullptr ? record.template_name : "";
  const bool sig = name == "ima-sig";
  if (name != "ima-ng" && !sig) {
    why = "template \"" + std::string(name) + "\" cannot be rebuilt (only ima-ng and ima-sig)";
    return std::nullopt;
  }
  Bytes data;
  constexpr std::string_view kAlgorithm("sha256:\0", 8);
  // The length counts the 8-byte prefix ("sha256:" and its NUL) plus the digest, so a 32-byte file
  // hash gives 40.
  append_u32(data, kAlgorithm.size() + record.file_hash.len);
  append(data, kAlgorithm.data(), kAlgorithm.size());
  append(data, record.file_hash.data, record.file_hash.len);

  const std::string_view file = record.file_name != nullptr ? record.file_name : "";
  // The name is stored with its NUL, so "/bin/sh" gets length 8 and a null name becomes an empty
  // one of length 1.
  append_u32(data, file.size() + 1);
  append(data, file.data(), file.size());
  data.push_back(0);

  if (sig) {
    const size_t size = record.has_file_sig ? record.file_sig.len : 0;
    append_u32(data, size);
    if (size != 0) append(data, record.file_sig.data, size);
  }
  return data;
}

Bytes binary_list_entry(const TolvaIma__ImaRecord &record, const Bytes &data) {
  uint8_t digest[kSha1Size] = {};
  if (record.template_hash.len == kSha1Size) {
    std::memcpy(digest, record.template_hash.data, kSha1Size);
  } else if (record.template_hash.len == 0 || !all_zero(record.template_hash)) {
    SHA1(data.data(), data.size(), digest);
  }  // else a violation: zero, as the kernel lists it
  const std::string_view name = record.template_name != nullptr ? record.template_name : "";

  Bytes entry;
  append_u32(entry, record.pcr);
  append(entry, digest, sizeof digest);
  append_u32(entry, name.size());
  append(entry, name.data(), name.size());
  append_u32(entry, data.size());
  append(entry, data.data(), data.size());
  return entry;
}

}  // namespace imacli
