// A measurement record in the kernel's binary measurement list layout
// (securityfs "binary_runtime_measurements"), host byte order as the kernel
// writes it:
//
//   u32 PCR | 20-byte SHA-1 template digest | u32 name length | name |
//   u32 template data length | template data
//
// The template data is rebuilt from the record's fields as the kernel's
// ima_template_lib builds it, each field a u32 length and its bytes:
//   ima-ng   d-ng: "sha256:" NUL + file digest | n-ng: file name + NUL
//   ima-sig  the same, then sig: the file signature (length 0 without one)
// The template digest is the record's own when it is a SHA-1 digest (20
// bytes), all zero for a violation (an all-zero template hash), else the
// SHA-1 of the template data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolva_ima.pb-c.h"

namespace imacli {

using Bytes = std::vector<uint8_t>;

// The template data of an ima-ng or ima-sig record; nothing, with the
// reason in `why`, for another template.
std::optional<Bytes> template_data(const TolvaIma__ImaRecord &record, std::string &why);

// The whole entry of the binary list for `record` with its `data`.
Bytes binary_list_entry(const TolvaIma__ImaRecord &record, const Bytes &data);

}  // namespace imacli
