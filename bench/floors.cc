/*
 * Times the least work behind each benchmark step by redoing it directly over cache block files
 * read back from disk. load_block splits a file into its used bytes and the end offset of each
 * record. Each record is a 4-byte length followed by that many encoded bytes, after an 80-byte
 * header that holds the used size at offset 36. Digests start at offset 32, so a digest up to an
 * end covers end minus 32 bytes. Chunk and SignedBlock free their decoded record and unpacked
 * message when they leave scope.
 */
#include "floors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "tolva/chunk_codec.h"
#include "tolva_ima.pb-c.h"

namespace imabench {
namespace {

constexpr uint32_t kHeaderSize = 80;
constexpr uint32_t kDigestStart = 32;

// Reads in host byte order through memcpy, so unaligned offsets work. An offset whose four bytes
// pass the end throws instead of reading out of bounds.
uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value = 0;
  if (at + sizeof value > bytes.size()) throw std::runtime_error("block record runs past its end");
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::span<const uint8_t> digested(const BlockImage &block, uint32_t end) {
  // End 1084 gives the 1052 bytes from offset 32 through 1083.
  return std::span<const uint8_t>(block.used).subspan(kDigestStart, end - kDigestStart);
}

struct Chunk {
  IMACacheChunk record{};
  Chunk(const BlockImage &block, size_t index) {
    // Record 0 starts right after the header and each later one at the previous end. Ends {1084,
    // 2088} put record 1 at 1084, with its payload from 1088.
    const uint32_t start = index == 0 ? kHeaderSize : block.record_ends[index - 1];
    const uint32_t length = u32_at(block.used, start);
    if (tidl_IMACacheChunk_decode_ext(&record, block.used.data() + start + 4, length, nullptr, nullptr, 0) != TIDL_OK) {
      throw std::runtime_error("chunk record does not decode");
    }
  }
  ~Chunk() { tidl_IMACacheChunk_free_ext(&record, nullptr, 0, nullptr); }
  // Copying is deleted because the destructor frees the decoded record, and two copies would free
  // it twice.
  Chunk(const Chunk &) = delete;
  Chunk &operator=(const Chunk &) = delete;
};

struct SignedBlockFree {
  void operator()(TolvaIma__ImaSignedBlock *b) const { tolva_ima__ima_signed_block__free_unpacked(b, nullptr); }
};
using SignedBlock = std::unique_ptr<TolvaIma__ImaSignedBlock, SignedBlockFree>;

SignedBlock unpack(const IMACacheChunk &record) {
  SignedBlock block(tolva_ima__ima_signed_block__unpack(nullptr, record.block_data.len, record.block_data.data));
  if (!block || block->block == nullptr) throw std::runtime_error("kernel block does not unpack");
  return block;
}

}  // namespace

BlockImage load_block(const std::string &path) {
  // The first read yields the used size at offset 36. Only that many bytes are kept from the
  // second read, and a shorter file throws.
  Bytes header = read_file(path, kHeaderSize);
  const uint32_t used_size = u32_at(header, 36);
  BlockImage image;
  image.used = read_file(path, used_size);
  if (image.used.size() != used_size) throw std::runtime_error("block shorter than its used size");
  for (uint32_t at = kHeaderSize; at < used_size;) {
    // Each step skips a length word plus its payload. An end past the used size throws, so every
    // stored end lies within used.
    at += 4 + u32_at(image.used, at);
    if (at > used_size) throw std::runtime_error("record past used size");
    image.record_ends.push_back(at);
  }
  return image;
}

uint64_t digested_bytes(std::span<const BlockImage> blocks) {
  uint64_t total = 0;
  for (const BlockImage &block : blocks) {
    // Matches drain_floor's one digest per end: ends 1084 and 2088 add 1052 and 2056, 3108 in all.
    for (uint32_t end : block.record_ends) total += end - kDigestStart;
  }
  return total;
}

double drain_floor(std::span<const BlockImage> blocks, const std::string &scratch_dir) {
  const auto start = std::chrono::steady_clock::now();
  uint8_t digest[32];
  for (const BlockImage &block : blocks) {
    // One digest per record end, as each append digests the used part so far.
    for (uint32_t end : block.record_ends) sha256(digested(block, end), digest);
    const std::string path = scratch_dir + "/floor-write";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const bool written = write(fd, block.used.data(), block.used.size()) == static_cast<ssize_t>(block.used.size());
    close(fd);
    // The file is removed before the write check, so a failed write leaves nothing behind. The
    // same path is truncated and reused for every block.
    unlink(path.c_str());
    if (!written) throw std::runtime_error("floor write");
  }
  return seconds_since(start);
}

double read_floor(std::span<const BlockImage> blocks, uint64_t chip_app) {
  const auto start = std::chrono::steady_clock::now();
  uint8_t digest[32];
  for (const BlockImage &block : blocks) {
    sha256(digested(block, static_cast<uint32_t>(block.used.size())), digest);
    for (size_t i = 0; i < block.record_ends.size(); ++i) {
      const Chunk chunk(block, i);
      const SignedBlock message = unpack(chunk.record);
      Bytes inner(tolva_ima__ima_block__get_packed_size(message->block));
      tolva_ima__ima_block__pack(message->block, inner.data());
      sha256(inner, digest);
      // The digest checked is the repacked inner block's, not the whole-block digest above, which
      // only adds one pass over the used part.
      if (qomc_verify_digest(chip_app, 0, "TUW_PEYRNOV", QOM_SCHEME_ECDSA_P256_SHA256, digest, 32,
                             message->sign.data, static_cast<uint32_t>(message->sign.len)) != 1) {
        throw std::runtime_error("floor: signature does not verify");
      }
    }
  }
  return seconds_since(start);
}

double validation_floor(std::span<const BlockImage> blocks) {
  const auto start = std::chrono::steady_clock::now();
  uint8_t digest[32];
  for (const BlockImage &block : blocks) {
    sha256(digested(block, static_cast<uint32_t>(block.used.size())), digest);
    for (size_t i = 0; i < block.record_ends.size(); ++i) {
      const Chunk chunk(block, i);
      const SignedBlock message = unpack(chunk.record);
      Bytes packed(tolva_ima__ima_signed_block__get_packed_size(message.get()));
      tolva_ima__ima_signed_block__pack(message.get(), packed.data());
      sha256(packed, digest);
    }
  }
  return seconds_since(start);
}

double block_digest_floor(const BlockImage &block) {
  const auto start = std::chrono::steady_clock::now();
  uint8_t digest[32];
  sha256(digested(block, static_cast<uint32_t>(block.used.size())), digest);
  return seconds_since(start);
}

}  // namespace imabench
