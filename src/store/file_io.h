// Whole transfers over the platform's read and write wrappers, which may
// move fewer bytes than asked.
#pragma once

#include <cstdint>
#include <span>

#include "store/block_format.h"

namespace imacache {

// Reads until `out` is full, the file ends or a read fails; the bytes read.
uint64_t read_full(int fd, std::span<uint8_t> out);

// Reads at `offset` until `out` is full, the file ends or a read fails
// (one interrupted by a signal is repeated); the bytes read.
uint64_t pread_full(int fd, std::span<uint8_t> out, uint64_t offset);

// Writes until all of `bytes` is written or a write fails; the bytes
// written (fewer than asked on failure, errno set).
uint64_t write_full(int fd, std::span<const uint8_t> bytes);

// Writes `count` zero bytes at the file position in pieces of 4096; false
// when a write fails.
bool write_zeros(int fd, uint64_t count);

// The same in larger pieces, for filling a new file.
bool fill_zeros(int fd, uint64_t count);

// The 80-byte header at the file position; false when fewer bytes come.
bool read_block_header(int fd, block_header &header);

// The header's bytes as they go to the file.
std::span<const uint8_t, BLOCK_HEADER_SIZE> header_bytes(const block_header &header);

}  // namespace imacache
