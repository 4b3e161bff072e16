// Directories and settings the platform layers trust only when no other
// user can have chosen or changed what they hold.
#pragma once

#include <cstddef>
#include <string>

namespace tolva {

// 0 when `dir` (its own entry, not what a link names) is a directory owned
// by the effective user that neither group nor others may write; else
// EPERM (another owner, writable by others, a link), ENOTDIR (another kind
// of file) or the errno of the look.
int check_private_directory(const std::string &dir);

// check_private_directory for `base` and every directory below it on the
// way to `dir` (which lies under `base`).
int check_private_directories(const std::string &base, const std::string &dir);

// Makes `base` and every directory below it on the way to `dir` that is
// missing (with `mode`), checking each one met as check_private_directory
// does before anything is made in it. 0, or the first refusal or error.
int make_private_directories(const std::string &base, const std::string &dir, unsigned mode);

// read_file_limited (common/files.h) of a setting that must be the
// effective user's alone: a regular file it owns that neither group nor
// others may access, checked on the open descriptor. EPERM otherwise.
int read_private_file_limited(const std::string &path, size_t limit, std::string &out);

}  // namespace tolva
