// The directories the cache keeps its blocks in are used only when nobody
// but the process's own user can change what they hold: a directory itself
// (not a link to one), owned by the effective user, writable by nobody
// else. Another user's directory planted at one of these paths is refused,
// never used or emptied.
#pragma once

namespace imacache {

enum class DirectoryState { trusted, absent, untrusted };

// What stands at `path` (trailing slashes ignored; its own entry, never what
// a link points to).
DirectoryState directory_state(const char *path);

// True when `path` is a trusted directory; logs under `step` and sets errno
// (EPERM) when something else stands there. False, silently, when absent.
bool is_trusted_directory(const char *path, const char *step);

// A trusted directory at `path`, made (mode 0700) when absent: true, or
// false with errno set (EPERM, with a line under `step`, for an untrusted
// one; mkdir's own otherwise).
bool use_private_directory(const char *path, const char *step);

}  // namespace imacache
