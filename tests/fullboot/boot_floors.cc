/*
 * Times the operations a boot's figures are set against, over the same data the boot produces:
 * SHA-256 over the cache blocks' used bytes, SHA-256 over fixed bytes in memory, writing a fresh
 * block file, and verifying a kernel block's signature. Each timing is repeated, and either the
 * fastest run or the median is kept. Any failure to read, write or verify throws
 * std::runtime_error instead of returning a figure.
 */
#include "boot_floors.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "support/cache/test_cache.h"
#include "support/kernel_blocks.h"
#include "tolva/qom_sim.h"

namespace fullboot {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kHeaderSize = 80;
// Digests are taken over a block from this offset on, so the bytes before it are not counted.
constexpr uint32_t kDigestStart = 32;
constexpr uint64_t kReservedBlockBytes = 65100480;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string block_path(const std::string &dir, uint32_t block) { return dir + "/ima-cache-" + std::to_string(block); }

uint32_t u32_at(const imatest::Bytes &bytes, size_t at) {
  uint32_t value = 0;
  // Throws rather than read past the buffer, e.g. when a header read came back shorter than the 40
  // bytes an offset of 36 needs.
  if (at + sizeof value > bytes.size()) throw std::runtime_error("fullboot: a block record runs past its end");
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The upper middle for an even count (four values give the third smallest), and 0 for none.
  return values.empty() ? 0 : values[values.size() / 2];
}

// The fastest of `runs` timings of SHA-256 over `bytes`: a floor is what
// the machine can do, and one stalled pass (another process, the host)
// would lift every ratio measured against it.
double fastest_sha256_seconds(std::span<const uint8_t> bytes, int runs) {
  // One context serves every run; each run initialises it again.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t digest[32];
  double fastest = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
    const double seconds = seconds_since(start);
    // The first run seeds the minimum.
    fastest = run == 0 ? seconds : std::min(fastest, seconds);
  }
  return fastest;
}

}  // namespace

CachePass sha256_pass(const std::string &dir, uint32_t first, uint32_t end) {
  CachePass pass;
  for (uint32_t b = first; b < end; ++b) {
    const std::string path = block_path(dir, b);
    // The used size is the u32 at byte 36 of the header; only that many bytes are read and hashed.
    const uint32_t used = u32_at(imatest::read_part(path, 0, kHeaderSize), 36);
    const imatest::Bytes bytes = imatest::read_part(path, 0, used);
    if (bytes.size() != used) throw std::runtime_error("fullboot: " + path + " is shorter than its used size");
    pass.seconds += fastest_sha256_seconds(std::span<const uint8_t>(bytes).subspan(kDigestStart), 3);
    // E.g. a used size of 5000 adds 4968 bytes.
    pass.bytes += used - kDigestStart;
  }
  return pass;
}

double sha256_rate_now() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(8u << 20);
    // A fixed pattern, built once on the first call; every later call times the same 8 MiB.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return b;
  }();
  return static_cast<double>(bytes.size()) / fastest_sha256_seconds(bytes, 5);
}

uint64_t digested_bytes(const std::string &dir, uint32_t first, uint32_t last) {
  constexpr uint32_t kChunksPerBlock = 100;
  uint64_t total = 0;
  // Chunk c lies in block (c - 1) / 100, so chunks 101 to 250 visit blocks 1 and 2, and record i
  // of block b is chunk b * 100 + i + 1.
  for (uint32_t b = (first - 1) / kChunksPerBlock; b <= (last - 1) / kChunksPerBlock; ++b) {
    const std::string path = block_path(dir, b);
    const std::vector<uint32_t> starts = imatest::record_offsets(path);
    const uint32_t used = imatest::record_length_at(path, 36);
    for (size_t i = 0; i < starts.size(); ++i) {
      const uint32_t chunk = b * kChunksPerBlock + static_cast<uint32_t>(i) + 1;
      if (chunk < first || chunk > last) continue;
      // A record's span ends where the next record starts, or at the used size for the last
      // record: the block's used size just after that chunk's append.
      total += (i + 1 < starts.size() ? starts[i + 1] : used) - kDigestStart;
    }
  }
  return total;
}

double zero_fill_once(const std::string &dir) {
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  const std::string path = dir + "/zero-fill-floor";
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The timed span covers open, reservation, the writes and close; the file is removed after
  // timing.
  bool written = fd >= 0 && posix_fallocate(fd, 0, kReservedBlockBytes) == 0;
  for (uint64_t at = 0; written && at < kReservedBlockBytes; at += zeros.size()) {
    // The last piece is shorter: 62 whole MiB leave 88768 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), kReservedBlockBytes - at));
    written = write(fd, zeros.data(), n) == static_cast<ssize_t>(n);
  }
  if (fd >= 0) close(fd);
  const double seconds = seconds_since(start);
  unlink(path.c_str());
  // The file is removed before any failure is thrown.
  if (!written) throw std::runtime_error("fullboot: cannot write " + path);
  return seconds;
}

double zero_fill_seconds(const std::string &dir) {
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) runs.push_back(zero_fill_once(dir));
  return median(runs);
}

double verification_seconds(const std::string &kernel_block_path) {
  const imatest::Bytes file = imatest::read_bytes(kernel_block_path);
  const imatest::SignedBlock block = imatest::unpack_block(file);
  if (!block || !block->has_sign) throw std::runtime_error("fullboot: " + kernel_block_path + " is not signed");
  const imatest::Digest digest = imatest::signed_digest(*block);
  const imatest::Bytes pem = imatest::read_bytes(std::string(QOM_SIM_KEY_DIR) + "/TUW_PEYRNOV.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  if (!key) throw std::runtime_error("fullboot: the chip's key does not parse");
  std::vector<double> runs;
  for (int run = 0; run < 201; ++run) {
    const auto start = Clock::now();
    // The context is made inside the timed span, so each timing includes its setup.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    const bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                       EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                       EVP_PKEY_verify(ctx.get(), block->sign.data, block->sign.len, digest.data(), digest.size()) == 1;
    runs.push_back(seconds_since(start));
    if (!valid) throw std::runtime_error("fullboot: the kernel's signature does not verify");
  }
  // With 201 runs, the median is the 101st smallest.
  return median(runs);
}

}  // namespace fullboot
