/*
 * Provides test helpers for a cache in a fixed directory fed by the kernel simulator: TestCache
 * boots the simulator and appends each published kernel block as one chunk under the cache write
 * lock. The free functions read and rewrite block files directly. Records are a 4-byte length
 * followed by an encoded chunk, starting at BLOCK_HEADER_SIZE and ending at the header's
 * used_size. write_records rebuilds the header fields from the records, then fix_block_digest
 * recomputes the SHA-256 from kDigestStart, so the stored digest matches the rewritten contents;
 * make_mutable clears the immutable flag before any write.
 */
#include "support/cache/test_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "store/block_format.h"
#include "support/sandbox.h"
#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace imatest {

// Fixed seed and creation time, so every TestCache gets the same simulator options.
kernelsim::Options test_kernel_options(bool sign) {
  kernelsim::Options o;
  o.seed = 7;
  o.sign = sign;
  o.creation_seconds = 1700000123;
  return o;
}

TestCache::TestCache(bool sign) : kernel_(test_kernel_options(sign)) {
  std::filesystem::create_directories(kTestCacheDir);
  // Gives the owner alone access.
  std::filesystem::permissions(kTestCacheDir, std::filesystem::perms::owner_all);
  // Copies at most one byte less than the field, leaving the field's last byte unwritten.
  std::strncpy(meta().cache_dir, kTestCacheDir, sizeof meta().cache_dir - 1);
  kernel_.boot();
}

TestCache::~TestCache() = default;

void TestCache::add(uint32_t count) {
  kernel_.publish(count);
  append_published();
}

void TestCache::append_published() {
  const imacache::CacheWriteLock lock;
  // ASSERT_TRUE returns from this function on failure, so nothing is appended without the lock.
  ASSERT_TRUE(lock.owns()) << "cache write lock busy";
  for (;;) {
    // The next chunk is one past the last recorded event's chunk: 3000 events give 4, and with
    // next_block 6 blocks 4 and 5 are appended before the loop stops.
    const uint32_t next = static_cast<uint32_t>(last_recorded_event() / 1000) + 1;
    if (static_cast<int32_t>(next) >= kernel_.next_block()) break;
    ASSERT_EQ(append_kernel_block(next), 1) << "kernel block " << next;
  }
}

std::string TestCache::block_path(int block) const {
  return std::string(kTestCacheDir) + "/ima-cache-" + std::to_string(block);
}

uint64_t TestCache::last_recorded_event() {
  const imacache::MetaReadGuard hold;
  return meta().last_recorded_event;
}

uint8_t TestCache::cur_write_block() {
  const imacache::MetaReadGuard hold;
  return meta().cur_write_block;
}

int append_kernel_block(uint32_t n) {
  // The path is the block directory prefix with the number appended directly.
  const Bytes bytes = read_part(std::string(kernelsim::kDefaultBlockDir) + std::to_string(n));
  const SignedBlock block = unpack_block(bytes);
  if (!block || block->block == nullptr || block->block->n_records == 0) {
    throw std::runtime_error("kernel block " + std::to_string(n) + " does not unpack");
  }
  const TolvaIma__ImaBlock &inner = *block->block;
  // The chunk sequence is the block number n and chunk_start is the first record's seqno; the two
  // zeros are caller_value and dup_name_count.
  return at_ima_cache_add(bytes.data(), bytes.size(), inner.n_records, n, 0, 0,
                          static_cast<int32_t>(inner.records[0]->seqno), inner.hash.data);
}

ChunkContent content_of(const IMACacheChunk &chunk) {
  ChunkContent out;
  const SignedBlock block = unpack_block({chunk.block_data.data, chunk.block_data.len});
  // A block that does not unpack gives the default ChunkContent.
  if (!block || block->block == nullptr) return out;
  const TolvaIma__ImaBlock &inner = *block->block;
  out.block_number = inner.block_number;
  out.records = inner.n_records;
  if (inner.n_records > 0) {
    out.first_seqno = inner.records[0]->seqno;
    out.last_seqno = inner.records[inner.n_records - 1]->seqno;
    for (size_t i = 1; i < inner.n_records; ++i) {
      // Seqnos 1, 2, 4 set records to 0, which the stress check reports as a bad chunk.
      if (inner.records[i]->seqno != inner.records[i - 1]->seqno + 1) out.records = 0;  // not in order
    }
  }
  return out;
}

Bytes read_part(const std::string &path, uint64_t offset, uint64_t count) {
  // Opened at the end, so tellg gives the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  if (offset >= size) return {};
  // The count is clipped to what the file holds: size 100, offset 90 and count 50 read 10 bytes.
  Bytes out(std::min(count, size - offset));
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(out.size()));
  // Shrinks the buffer to what was actually read.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

uint32_t record_length_at(const std::string &path, uint32_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  uint32_t v = 0;
  in.read(reinterpret_cast<char *>(&v), sizeof v);
  return v;
}

std::vector<uint32_t> record_offsets(const std::string &path) {
  std::vector<uint32_t> out;
  const uint32_t used = record_length_at(path, offsetof(imacache::block_header, used_size));
  // Each record is a 4-byte length followed by its bytes, so a 200-byte record at offset a puts
  // the next record at a + 204.
  for (uint32_t at = imacache::BLOCK_HEADER_SIZE; at < used; at += 4 + record_length_at(path, at)) {
    out.push_back(at);
  }
  return out;
}

void fix_block_digest(const std::string &path) {
  const uint32_t used = record_length_at(path, offsetof(imacache::block_header, used_size));
  // The digest covers the bytes from kDigestStart to used_size.
  const Bytes bytes = read_part(path, imacache::kDigestStart, used - imacache::kDigestStart);
  ASSERT_EQ(bytes.size(), used - imacache::kDigestStart);
  const Digest digest = sha256(bytes);
  // The stream is positioned at the start, so the digest is written over the file's first bytes.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(reinterpret_cast<const char *>(digest.data()), digest.size());
  ASSERT_TRUE(out.good());
}

std::vector<Bytes> read_records(const std::string &path) {
  std::vector<Bytes> out;
  // Returns the payloads only, without their length prefixes.
  for (const uint32_t at : record_offsets(path)) out.push_back(read_part(path, at + 4, record_length_at(path, at)));
  return out;
}

void write_records(const std::string &path, const std::vector<Bytes> &records) {
  imacache::block_header header{};
  const Bytes head = read_part(path, 0, sizeof header);
  ASSERT_EQ(head.size(), sizeof header);
  std::memcpy(&header, head.data(), sizeof header);
  // A block with end_time set is completed; a block without it is still open.
  const bool completed = header.end_time != 0;
  const uint32_t old_used = header.used_size;

  Bytes body;
  int64_t last_start = 0;
  for (const Bytes &record : records) {
    const auto length = static_cast<uint32_t>(record.size());
    const auto *raw = reinterpret_cast<const uint8_t *>(&length);
    body.insert(body.end(), raw, raw + sizeof length);
    body.insert(body.end(), record.begin(), record.end());
    IMACacheChunk chunk{};
    ASSERT_EQ(tidl_IMACacheChunk_decode_ext(&chunk, record.data(), record.size(), nullptr, nullptr, 0), TIDL_OK);
    // Each record is decoded only to take its start_event, and the last record's value sets
    // last_chunk_seq.
    last_start = chunk.start_event;
    tidl_IMACacheChunk_free_ext(&chunk, nullptr, 0, nullptr);
  }
  header.used_size = static_cast<uint32_t>(imacache::BLOCK_HEADER_SIZE + body.size());
  header.event_count = uint64_t{imacache::MAX_IMA_EVENTS} * records.size();
  // A last start event of 2 * MAX_IMA_EVENTS + 1 gives last_chunk_seq 3.
  header.last_chunk_seq = static_cast<uint32_t>((last_start - 1) / imacache::MAX_IMA_EVENTS + 1);
  // When an open block shrinks, the bytes from the new used_size up to the old one are zeroed
  // rather than left holding the old records.
  if (header.used_size < old_used && !completed) body.resize(old_used - imacache::BLOCK_HEADER_SIZE, 0);

  make_mutable(path);
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char *>(&header), sizeof header);
    out.write(reinterpret_cast<const char *>(body.data()), static_cast<std::streamsize>(body.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  if (completed) {
    // A completed block is cut to its new length.
    ASSERT_EQ(truncate(path.c_str(), header.used_size), 0) << path;
  }
  // Runs last, since both the header and the body changed.
  fix_block_digest(path);
}

Bytes with_block_data(const Bytes &record, const Bytes &block_data) {
  IMACacheChunk chunk{};
  if (tidl_IMACacheChunk_decode_ext(&chunk, record.data(), record.size(), nullptr, nullptr, 0) != TIDL_OK) {
    throw std::runtime_error("chunk record does not decode");
  }
  uint8_t *own = chunk.block_data.data;
  // Borrows the caller's bytes for encoding; own is restored before the free, so only the
  // decoder's buffer is released.
  chunk.block_data.data = const_cast<uint8_t *>(block_data.data());
  chunk.block_data.len = block_data.size();
  // The first call, with no buffer, returns the size needed.
  Bytes out(static_cast<size_t>(tidl_IMACacheChunk_encode_ext(&chunk, nullptr, 0, nullptr, nullptr, 0)));
  const int written = tidl_IMACacheChunk_encode_ext(&chunk, out.data(), out.size(), nullptr, nullptr, 0);
  chunk.block_data.data = own;
  tidl_IMACacheChunk_free_ext(&chunk, nullptr, 0, nullptr);
  if (written != static_cast<int>(out.size())) throw std::runtime_error("chunk record does not encode");
  return out;
}

Bytes block_data_of(const Bytes &record) {
  IMACacheChunk chunk{};
  if (tidl_IMACacheChunk_decode_ext(&chunk, record.data(), record.size(), nullptr, nullptr, 0) != TIDL_OK) {
    throw std::runtime_error("chunk record does not decode");
  }
  Bytes out(chunk.block_data.data, chunk.block_data.data + chunk.block_data.len);
  tidl_IMACacheChunk_free_ext(&chunk, nullptr, 0, nullptr);
  return out;
}

void make_mutable(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  // Clears the immutable flag only when it is set; if the flags cannot be read, nothing changes.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  }
  close(fd);
}

void install_chip_credentials() {
  // Sets the simulator's credential and writes the matching credential file.
  ASSERT_EQ(qom_sim_set_credential("Init", "Hobraln728"), QOM_STATUS_OK);
  write_file("/etc/tolva/attestation/qom_credential", "Hobraln728\n", 0600);
}

}  // namespace imatest
