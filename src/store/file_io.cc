#include "store/file_io.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "tolva/zq.h"

namespace imacache {
namespace {

constexpr size_t kZeroPiece = 4096;
constexpr std::array<uint8_t, kZeroPiece> kZeros{};

// A new block's fill goes out 64 KiB a write: a sixteenth of the system
// calls of 4 KiB. 1 MiB pieces made the fill four times slower over a whole
// boot on ext4 (59 ms a block against 15).
constexpr size_t kFillPiece = 65536;
constexpr std::array<uint8_t, kFillPiece> kFillZeros{};

bool write_zero_pieces(int fd, uint64_t count, std::span<const uint8_t> zeros) {
  while (count > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
    if (write_full(fd, zeros.first(piece)) != piece) return false;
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

uint64_t pread_full(int fd, std::span<uint8_t> out, uint64_t offset) {
  uint64_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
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

bool write_zeros(int fd, uint64_t count) { return write_zero_pieces(fd, count, kZeros); }

bool fill_zeros(int fd, uint64_t count) { return write_zero_pieces(fd, count, kFillZeros); }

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
