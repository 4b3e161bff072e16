// Reading the digested bytes of a block file, [32, used_size), in pieces
// through a caller's buffer. The primitive under calculate_cache_block_hash
// and the two-at-once digests of the append and of the block walk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "store/block_format.h"

namespace imacache {

using BlockDigest = std::array<uint8_t, kBlockHashSize>;

// The process's one digest read buffer (1 MiB), allocated at first use.
// Two digests computed side by side take one half each, so a second thread
// costs no memory.
std::span<uint8_t> block_digest_buffer();
std::span<uint8_t> block_digest_half(int which);

enum class FileDigestStatus { done, not_opened, not_positioned };

struct FileDigest {
  FileDigestStatus status = FileDigestStatus::not_opened;
  BlockDigest digest{};
  bool complete = false;  // every byte up to used_size was there
};

// SHA-256 of the file's bytes [32, used_size), as far as the file goes;
// `head`, when given, stands in for the first head.size() of them (a header
// about to be written). Logs nothing and touches nothing shared but
// `buffer`, so it may run on a second thread.
FileDigest digest_block_file(const char *path, uint32_t used_size, std::span<uint8_t> buffer,
                             std::span<const uint8_t> head = {});

// The same over the open descriptor `fd` (its position is moved).
FileDigest digest_block_fd(int fd, uint32_t used_size, std::span<uint8_t> buffer, std::span<const uint8_t> head = {});

// calculate_cache_block_hash with the digest of the opened file from
// `digest_fd`: the same result and log line.
int calculate_block_hash_by(const char *path, const std::function<FileDigest(int fd)> &digest_fd,
                            uint8_t digest[kBlockHashSize]);

// calculate_block_hash_under in two halves: the digest alone, which logs
// nothing and may run on a second thread (through the buffer's first half);
// then its result, logged as calculate_block_hash_under does.
FileDigest digest_block_under(const char *path, const block_header &header);
int block_hash_of(const char *path, const FileDigest &result, uint8_t digest[kBlockHashSize]);

// calculate_cache_block_hash through `buffer`: the same result and log line.
int calculate_block_hash_with(const char *path, uint32_t used_size, std::span<uint8_t> buffer,
                              uint8_t digest[kBlockHashSize]);

}  // namespace imacache
