// Replacing a small file so that a reader sees the old contents or the new,
// never a part: a temporary file in the same directory, written and synced,
// then renamed over the name, and the directory synced.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace imacli {

// Empty on success, else what failed.
std::string write_file_atomically(const std::string &path, std::string_view contents, mode_t mode);

}  // namespace imacli
