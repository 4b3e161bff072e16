/*
 * Opens a cache block file read-only without following links, builds a block's path from the meta
 * block's directory, and reads a block header by position; each returns a failure status or an
 * empty result instead of throwing.
 */
#include "inspect/block_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cache/meta_block.h"
#include "store/file_io.h"

namespace imacache {

OpenedBlock open_block_readonly(const char *path) {
  OpenedBlock block;
  // O_NONBLOCK keeps the open from blocking on a FIFO, which is then refused as not regular.
  block.fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!block.fd.valid()) {
    block.error = errno;
    // O_NOFOLLOW refuses a link with ELOOP.
    block.status = errno == ENOENT || errno == ENOTDIR ? BlockOpen::missing
                   : errno == ELOOP                    ? BlockOpen::not_regular
                                                       : BlockOpen::failed;
    return block;
  }
  // On fstat failure the descriptor is closed and status keeps OpenedBlock's default.
  if (fstat(block.fd.get(), &block.st) != 0) {
    block.error = errno;
    block.fd.reset();
    return block;
  }
  // A directory or device opens but is refused, and its descriptor is closed.
  block.status = S_ISREG(block.st.st_mode) ? BlockOpen::opened : BlockOpen::not_regular;
  if (block.status != BlockOpen::opened) block.fd.reset();
  return block;
}

std::optional<std::array<char, kPathSize>> inspected_block_path(const ima_cache_meta &meta, uint32_t block) {
  // The block number and directory are checked before any path is formatted.
  if (!is_cache_block(block) || !usable_cache_dir(meta)) return std::nullopt;
  std::array<char, kPathSize> path{};
  if (!format_block_path(path, meta.cache_dir, static_cast<int>(block))) return std::nullopt;
  return path;
}

std::optional<block_header> pread_block_header(int fd) {
  std::array<uint8_t, BLOCK_HEADER_SIZE> bytes{};
  // pread at offset 0 leaves the file offset alone, and a file shorter than the header yields
  // nothing.
  if (pread_full(fd, bytes, 0) != bytes.size()) return std::nullopt;
  block_header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

}  // namespace imacache
