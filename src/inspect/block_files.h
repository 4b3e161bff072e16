// Cache block files as inspection reads them: opened read-only, never
// through a symbolic link, never blocking on a FIFO, used only when the
// descriptor names a regular file; headers and records read with pread, so
// nothing depends on a shared file position.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "imacache/meta.h"
#include "store/block_format.h"
#include "store/unique_fd.h"

namespace imacache {

enum class BlockOpen { opened, missing, not_regular, failed };

struct OpenedBlock {
  BlockOpen status = BlockOpen::failed;
  UniqueFd fd;
  struct stat st {};
  int error = 0;  // errno of a failed open
};

OpenedBlock open_block_readonly(const char *path);

// "<cache_dir>/ima-cache-<block>" of a meta snapshot; nothing when the
// snapshot has no cache directory or the number is out of range.
std::optional<std::array<char, kPathSize>> inspected_block_path(const ima_cache_meta &meta, uint32_t block);

// The 80-byte header at offset 0; nothing when fewer bytes come.
std::optional<block_header> pread_block_header(int fd);

}  // namespace imacache
