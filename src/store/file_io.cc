#include "store/file_io.h"

#include <sys/mman.h>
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

// A new block's fill goes out 1 MiB a write: few system calls, and the
// file's page cache is made of large folios, which every later reading of
// the block copies out twice as fast as the 4 KiB pages that small writes
// leave behind.
constexpr size_t kFillPiece = size_t{1} << 20;

// A read-only anonymous mapping reads as zeros and takes no memory (every
// page is the kernel's zero page): the source of the fill.
class ZeroSource {
 public:
  ZeroSource() {
    void *map = mmap(nullptr, kFillPiece, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) bytes_ = std::span(static_cast<const uint8_t *>(map), kFillPiece);
  }
  ~ZeroSource() {
    if (!bytes_.empty()) munmap(const_cast<uint8_t *>(bytes_.data()), bytes_.size());
  }
  ZeroSource(const ZeroSource &) = delete;
  ZeroSource &operator=(const ZeroSource &) = delete;
  // Empty when no mapping could be had.
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
};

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

bool fill_zeros(int fd, uint64_t count) {
  const ZeroSource source;
  return write_zero_pieces(fd, count, source.bytes().empty() ? std::span<const uint8_t>(kZeros) : source.bytes());
}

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
