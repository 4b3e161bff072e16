#include "store/file_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr size_t kZeroPiece = 4096;
// A new block's fill: 64 KiB a write costs a sixteenth of the system calls
// of 4 KiB and is as fast as any larger piece.
constexpr size_t kFillPiece = 65536;
constexpr std::array<uint8_t, kFillPiece> kZeros{};

bool write_zero_pieces(int fd, uint64_t count, size_t piece_size) {
  while (count > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, piece_size));
    if (write_full(fd, std::span(kZeros).first(piece)) != piece) return false;
    count -= piece;
  }
  return true;
}

}  // namespace

uint64_t read_full(int fd, std::span<uint8_t> out) {
  uint64_t done = 0;
  while (done < out.size()) {
    const ssize_t n = zq_read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

uint64_t write_full(int fd, std::span<const uint8_t> bytes) {
  uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = zq_write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // no progress: treated as a full device
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  return done;
}

bool write_zeros(int fd, uint64_t count) { return write_zero_pieces(fd, count, kZeroPiece); }

bool fill_zeros(int fd, uint64_t count) { return write_zero_pieces(fd, count, kFillPiece); }

bool read_block_header(int fd, block_header &header) {
  std::array<uint8_t, BLOCK_HEADER_SIZE> bytes;
  if (read_full(fd, bytes) != bytes.size()) return false;
  std::memcpy(&header, bytes.data(), bytes.size());
  return true;
}

std::span<const uint8_t, BLOCK_HEADER_SIZE> header_bytes(const block_header &header) {
  return std::span<const uint8_t, BLOCK_HEADER_SIZE>(reinterpret_cast<const uint8_t *>(&header), BLOCK_HEADER_SIZE);
}

}  // namespace imacache
