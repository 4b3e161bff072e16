// Small file helpers shared by the platform layers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolva {

// Creates `dir` and its missing parents with `mode`; 0 or an errno value.
int make_directories(const std::string &dir, unsigned mode);

// Appends `line` with one write(2), so lines of several processes never mix.
bool append_line(int fd, std::string_view line);

// "2026-12-12T15:27:49.123" in local time.
std::string timestamp_now();

// True when `name` is a relative path without "." or ".." components.
bool is_plain_relative_path(std::string_view name);

}  // namespace tolva
