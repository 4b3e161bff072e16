// Block files are opened only as what they must be: a regular file, reached
// without following a symbolic link and without waiting on a FIFO. A link,
// a FIFO, a device or a directory planted in a block's place is refused as
// a block that is not there to read.
#pragma once

#include "store/unique_fd.h"

namespace imacache {

enum class FileKind { regular, not_regular, unopened };

struct OpenedFile {
  UniqueFd fd;    // valid only for a regular file
  FileKind kind;  // unopened: the open itself failed, errno set
};

// open(2) of `path` with `flags`, O_NOFOLLOW and O_NONBLOCK (which a regular
// file ignores), then fstat: the descriptor only for a regular file.
OpenedFile open_regular_file(const char *path, int flags);

// The same for a block file, logging under `step` when something other
// than a regular file stands at `path`.
OpenedFile open_block_file(const char *path, int flags, const char *step);

}  // namespace imacache
