// File helpers of the simulator; each throws std::runtime_error on failure.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "records.h"

namespace kernelsim {

// Replaces `path` in one step (temporary file, then rename), so concurrent
// readers see the old bytes or the new, never a part.
void write_file_atomically(const std::string &path, std::span<const uint8_t> bytes, unsigned mode);
void write_file_atomically(const std::string &path, std::string_view text, unsigned mode);

std::optional<Bytes> read_file_if_exists(const std::string &path);

// Removes `path`; a missing file is fine.
void remove_file(const std::string &path);

// Creates `dir` and its missing parents.
void make_directories(const std::string &dir, unsigned mode);

// Creates `path` as an empty file unless it exists.
void touch_file(const std::string &path, unsigned mode);

}  // namespace kernelsim
