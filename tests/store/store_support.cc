/*
 * Builds and inspects the block files, statistics items and fixture that the store tests use,
 * without going through the store's own writer. write_block lays out length-prefixed encoded
 * chunks behind a header, then stores a SHA-256 over bytes [32, used_size) in the first 32 bytes.
 * digest_of recomputes that same range, so tests can forge header fields and then fix the digest
 * up. StoreTest sets up syslog capture, the diag session, the shared meta block, the cache
 * directory and the write lock, in that order, and tears them down in reverse.
 */
#include "store_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "support/sandbox.h"
#include "tolva/chunk_codec.h"
#include "tolva/sysdb.h"

namespace storetest {
namespace {

// Statistics subtree that oper_value binds to; the relative item names are looked up below it.
constexpr const char *kTreeNode = "/oper/attestation/gl/ima-cache-data/nodes/lc1/";

void make_cache_dir() {
  std::error_code ec;
  std::filesystem::create_directories(kCacheDir, ec);
  // ASSERT in a void helper only returns from the helper, so callers keep running after a failure.
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(chmod(kCacheDir, 0700), 0);
}

// Owns a descriptor and closes it once; a failed open (-1) is held but never closed, and copying
// is deleted so no second close can happen.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void put_bytes(int fd, off_t offset, std::span<const uint8_t> bytes) {
  // Requires the whole span to go out in one pwrite; a short write fails the test.
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

// Returns nothing when the bind fails, the lookup fails or the stored type differs. The value
// buffer is freed and the handle unbound on every path after a successful bind, and the returned
// bytes are a copy.
std::optional<Bytes> oper_value(const std::string &relative, uint32_t want_type) {
  sysdb_handle_t h = nullptr;
  if (_sysdb_bind(&h, kTreeNode, 0) != 0) return std::nullopt;
  uint32_t type = 0;
  void *value = nullptr;
  uint32_t length = 0;
  const uint32_t status = sysdb_item_get(h, relative.c_str(), &type, &value, &length, 0);
  std::optional<Bytes> out;
  if (status == 0 && type == want_type) {
    const auto *p = static_cast<const uint8_t *>(value);
    out = Bytes(p, p + length);
  }
  free(value);
  _sysdb_unbind(h);
  return out;
}

}  // namespace

std::string block_file(int block) { return std::string(kCacheDir) + "/ima-cache-" + std::to_string(block); }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

int64_t file_size(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

Bytes head_of(const std::string &path, size_t size) {
  Bytes bytes(size);
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const ssize_t n = pread(fd.get(), bytes.data(), size, 0);
  // A failed open or read gives n < 0, which yields empty bytes; a short file shrinks the result
  // to what was read.
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

block_header header_of(const std::string &path) {
  block_header header{};
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // On a short read the zero-initialised header is still returned, and the test records a failure.
  EXPECT_EQ(pread(fd.get(), &header, sizeof header, 0), static_cast<ssize_t>(sizeof header)) << path;
  return header;
}

Digest digest_of(const std::string &path, uint32_t used_size) {
  // The hashed range starts at 32 because the digest itself sits in bytes [0, 32), so writing it
  // never changes what it covers.
  const Bytes bytes = head_of(path, used_size);
  const size_t end = bytes.size();
  // Files of 32 bytes or less, or reads that failed, hash as the empty input.
  if (end <= 32) return imatest::sha256({});
  return imatest::sha256(std::span(bytes).subspan(32, end - 32));
}

Digest digest_in(const block_header &header) {
  Digest d;
  std::memcpy(d.data(), header.block_hash, d.size());
  return d;
}

bool is_immutable(const std::string &path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  // If the ioctl fails, flags stays 0 and the file reads as not immutable.
  EXPECT_EQ(ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0) << path << ": " << std::strerror(errno);
  return (flags & FS_IMMUTABLE_FL) != 0;
}

void set_immutable(const std::string &path, bool on) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  ASSERT_EQ(ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0) << path;
  // Read-modify-write, so attribute bits other than the immutable one are kept.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ASSERT_EQ(ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << path << ": " << std::strerror(errno);
}

Bytes encoded_chunk(int64_t start_event, std::span<const uint8_t> data, uint32_t dup_name_count) {
  // Zero-filled list of dup_name_count entries; it must stay alive across both encode calls
  // because record points into it.
  std::vector<uint32_t> list(dup_name_count, 0);
  IMACacheChunk record{};
  record.start_event = start_event;
  record.dup_name_count = dup_name_count;
  record.block_data.len = data.size();
  record.block_data.data = const_cast<uint8_t *>(data.data());
  record.present = 0xFF;
  record.dup_name_list_count = dup_name_count;
  record.dup_name_list = list.data();
  // First call with no buffer and capacity 0 to learn the size, then encode into a buffer of
  // exactly that size and expect the same size back.
  const int size = tidl_IMACacheChunk_encode_ext(&record, nullptr, 0, nullptr, nullptr, 0);
  EXPECT_GT(size, 0);
  Bytes out(static_cast<size_t>(size));
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, out.data(), out.size(), nullptr, nullptr, 0), size);
  return out;
}

Bytes chunk_data(uint32_t seq, size_t size) {
  Bytes data(size);
  // Byte i is (seq * 31 + i) mod 256; for seq 2 the data starts 62, 63, 64, so different chunks
  // get different bytes.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seq * 31 + i);
  return data;
}

Digest chain_hash(uint32_t seq) {
  Digest d;
  // Byte i is (seq * 7 + i) mod 256.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seq * 7 + i);
  return d;
}

int append_chunk(uint32_t seq, std::span<const uint8_t> data, uint32_t dup_name_count) {
  const Digest hash = chain_hash(seq);
  // Passes 1000 and start_of(seq), the same 1000-event spacing that write_block and set_position
  // use.
  return at_ima_cache_add(data.data(), data.size(), 1000, seq, 0, dup_name_count, start_of(seq), hash.data());
}

int append_chunk(uint32_t seq) { return append_chunk(seq, chunk_data(seq)); }

block_header write_block(const BlockShape &shape) {
  const std::string path = block_file(static_cast<int>(shape.block));
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_GE(fd.get(), 0) << path;
  block_header header = imacache::empty_block_header(1700000000);
  const uint32_t first_seq = imacache::first_chunk_of_block(shape.block);
  // Each record is a 4-byte host-order length followed by the encoding. used_size advances by 4 +
  // length, so the next record starts right after it.
  for (uint32_t i = 0; i < shape.chunks; ++i) {
    const uint32_t seq = first_seq + i;
    // For example, seq 301 starts at event 300001 and the next chunk at 301001.
    const int64_t start = static_cast<int64_t>(seq - 1) * 1000 + 1;
    const Bytes record = encoded_chunk(start, chunk_data(seq));
    const uint32_t length = static_cast<uint32_t>(record.size());
    put_bytes(fd.get(), header.used_size, std::span(reinterpret_cast<const uint8_t *>(&length), 4));
    put_bytes(fd.get(), header.used_size + 4, record);
    if (i == 0) header.start_event = static_cast<uint64_t>(start);
    header.used_size += 4 + length;
    header.last_chunk_seq = seq;
    header.event_count += 1000;
  }
  header.duplicate_count = shape.duplicate_count;
  if (shape.closed) header.end_time = 1700000100;
  // A closed block is never extended, so it ends at used_size; an open reserved one is grown,
  // sparse, to the creation size.
  if (shape.reserved && !shape.closed) {
    EXPECT_EQ(ftruncate(fd.get(), imacache::CACHE_BLOCK_FILE_SIZE), 0);
  }
  // The header must be on disk before hashing, because bytes 32 onwards of it fall inside the
  // digested range.
  put_bytes(fd.get(), 0, std::span(reinterpret_cast<const uint8_t *>(&header), sizeof header));
  const Digest digest = digest_of(path, header.used_size);
  std::memcpy(header.block_hash, digest.data(), digest.size());
  // The digest goes into both the file's first 32 bytes and the returned header, so the caller
  // gets what is on disk.
  put_bytes(fd.get(), 0, digest);
  return header;
}

void put_header(const std::string &path, const block_header &header) {
  // No O_CREAT, so the file must already exist.
  Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  put_bytes(fd.get(), 0, std::span(reinterpret_cast<const uint8_t *>(&header), sizeof header));
}

void set_position(ima_cache_meta &meta, uint32_t block, uint32_t chunks) {
  // The block number is truncated to 8 bits; last_recorded_event assumes 1000 events per chunk,
  // like write_block.
  meta.cur_write_block = static_cast<uint8_t>(block);
  meta.last_recorded_block = imacache::kChunksPerBlock * block + chunks;
  meta.last_recorded_event = uint64_t{meta.last_recorded_block} * 1000;
}

std::optional<std::string> oper_text(const std::string &relative) {
  std::optional<Bytes> value = oper_value(relative, SYSDB_TYPE_STRING);
  if (!value || value->empty()) return std::nullopt;
  // Drops the final byte, the string's terminator; an empty value yields nothing instead of
  // underflowing.
  return std::string(value->begin(), value->end() - 1);  // without its NUL
}

std::optional<uint32_t> oper_u32(const std::string &relative) {
  std::optional<Bytes> value = oper_value(relative, SYSDB_TYPE_U32);
  // Any size other than 4 yields nothing; the bytes are read in host order.
  if (!value || value->size() != 4) return std::nullopt;
  uint32_t v = 0;
  std::memcpy(&v, value->data(), 4);
  return v;
}

std::optional<uint64_t> oper_u64(const std::string &relative) {
  std::optional<Bytes> value = oper_value(relative, SYSDB_TYPE_U64);
  // Same as oper_u32 with 8 bytes.
  if (!value || value->size() != 8) return std::nullopt;
  uint64_t v = 0;
  std::memcpy(&v, value->data(), 8);
  return v;
}

void enable_statistics() { imatest::write_file("/pkg/lib/libsysdb.so", ""); }

std::vector<std::string> messages_with(imatest::SyslogCapture &syslog, const std::string &text) {
  std::vector<std::string> out;
  for (std::string &m : syslog.messages()) {
    // Each matching message is moved into the result instead of copied.
    if (m.find(text) != std::string::npos) out.push_back(std::move(m));
  }
  return out;
}

void StoreTest::SetUp() {
  // Syslog capture starts first so that messages from the later steps are caught.
  syslog_.emplace();
  diag_.emplace("all\n");
  imatest::write_file("/etc/tolva/platform/node_name", std::string(kNodeName) + "\n");
  meta_.emplace();
  make_cache_dir();
  // Copies at most size - 1 bytes, so the last byte of cache_dir is never written here.
  std::strncpy(meta().cache_dir, kCacheDir, sizeof meta().cache_dir - 1);
  // The lock is taken last, once the meta block and directory exist, and must be owned or the test
  // stops.
  lock_.emplace();
  ASSERT_TRUE(lock_->owns());
}

void StoreTest::TearDown() {
  // Released in reverse order of SetUp, so the lock goes before the meta block it relates to.
  lock_.reset();
  meta_.reset();
  diag_.reset();
  syslog_.reset();
}

void StoreTest::mount_small_disk(const std::string &size) {
  std::filesystem::create_directories(kDisk);
  const std::string options = "size=" + size + ",mode=0755";
  // The new tmpfs hides whatever was under kDisk, so the cache directory has to be made again on
  // top of it.
  ASSERT_EQ(mount("tmpfs", kDisk, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0) << std::strerror(errno);
  make_cache_dir();
}

}  // namespace storetest
