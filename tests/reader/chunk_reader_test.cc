// The chunk record reader and the iterator's step, on block files written
// byte by byte: valid records, one that does not decode, lengths of 0, at
// the data limit and past the end of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "reader/event_reader.h"
#include "reader/lookup.h"
#include "reader_support.h"
#include "store/block_format.h"
#include "support/diag_session.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "support/shared_meta.h"

namespace imatest {
namespace {

constexpr const char *kFile = "/tmp/blocks/ima-cache-0";

Bytes encoded_record(int64_t start_event, size_t data_size) {
  Bytes data(data_size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + start_event);
  IMACacheChunk record{};
  record.start_event = start_event;
  record.block_data.len = data.size();
  record.block_data.data = data.data();
  record.present = 0xFF;
  const int size = tidl_IMACacheChunk_encode_ext(&record, nullptr, 0, nullptr, nullptr, 0);
  Bytes out(static_cast<size_t>(size));
  EXPECT_EQ(tidl_IMACacheChunk_encode_ext(&record, out.data(), out.size(), nullptr, nullptr, 0), size);
  return out;
}

void append_u32(Bytes &out, uint32_t v) {
  const auto *b = reinterpret_cast<const uint8_t *>(&v);
  out.insert(out.end(), b, b + sizeof v);
}

// A block file: header with used_size, the records, then `tail` zero bytes
// (a block being filled is zero beyond its records).
struct BlockFile {
  std::vector<uint32_t> offsets;
  uint32_t used_size = 0;
  size_t size = 0;
};

BlockFile write_block(const std::vector<Bytes> &records, size_t tail) {
  Bytes bytes(imacache::BLOCK_HEADER_SIZE, 0);
  BlockFile file;
  for (const Bytes &r : records) {
    file.offsets.push_back(static_cast<uint32_t>(bytes.size()));
    append_u32(bytes, static_cast<uint32_t>(r.size()));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  file.used_size = static_cast<uint32_t>(bytes.size());
  imacache::block_header header{};
  header.version = imacache::CACHE_BLOCK_VERSION;
  header.used_size = file.used_size;
  std::memcpy(bytes.data(), &header, sizeof header);
  bytes.resize(bytes.size() + tail, 0);
  file.size = bytes.size();
  write_file(kFile, std::string(bytes.begin(), bytes.end()), 0600);
  return file;
}

Bytes undecodable(size_t size) { return Bytes(size, 0xFF); }

class ChunkReaderTest : public testing::Test {
 protected:
  DiagSession diag_;
  SharedMeta meta_;  // cur_write_block 0: nothing to cross into
};

TEST_F(ChunkReaderTest, ReadChunkTable) {
  const BlockFile file = write_block({encoded_record(1, 300), undecodable(40), encoded_record(2001, 500)}, 64);
  const int fd = open(kFile, O_RDONLY);
  ASSERT_GT(fd, 0);

  struct Case {
    const char *name;
    uint32_t offset;
    int result;
    off_t position_after;
    int64_t start_event;  // of the decoded record
    const char *line;     // expected trace line, if any
  };
  const Case cases[] = {
      {"first record", file.offsets[0], 1, file.offsets[1], 1, nullptr},
      {"record that does not decode", file.offsets[1], -1, file.offsets[2], 0, nullptr},
      {"third record", file.offsets[2], 1, file.used_size, 2001, nullptr},
      {"length 0 at used_size", file.used_size, 0, file.used_size + 4, 0, "read_chunk(): NO MORE DATA"},
      {"length cut by the end of the file", static_cast<uint32_t>(file.size - 2), -1, static_cast<off_t>(file.size), 0,
       nullptr},
      {"beyond the end of the file", static_cast<uint32_t>(file.size + 100), -1, -2, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestRecord record;
    EXPECT_EQ(imacache::read_chunk(c.offset, fd, record.get()), c.result);
    if (c.position_after != -2) {
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.position_after);
    }
    EXPECT_EQ(record.chunk.start_event, c.start_event);
    if (c.line != nullptr) {
      EXPECT_FALSE(trace_matching(c.line).empty());
    }
  }
  const std::string short_read = "read_chunk(): Failed to read chunk at offset " + std::to_string(file.size - 2);
  EXPECT_EQ(trace_matching(short_read).size(), 1u);

  // Arguments: no descriptor (below 1 names no file), no record.
  TestRecord record;
  const size_t invalid = trace_matching("read_chunk(): Invalid args").size();
  EXPECT_EQ(imacache::read_chunk(80, -1, record.get()), -1);
  EXPECT_EQ(imacache::read_chunk(80, 0, record.get()), -1);
  EXPECT_EQ(imacache::read_chunk(80, fd, nullptr), -1);
  EXPECT_EQ(trace_matching("read_chunk(): Invalid args").size(), invalid + 3);
  close(fd);
}

TEST_F(ChunkReaderTest, IteratorPassesOverARecordThatDoesNotDecode) {
  const BlockFile file = write_block({encoded_record(1, 300), undecodable(40), encoded_record(2001, 500)}, 64);
  TestCursor cursor;
  cursor.fd = open(kFile, O_RDONLY);
  ASSERT_GT(cursor.fd, 0);
  cursor.offset = 80;
  TestRecord record;
  ASSERT_EQ(imacache::read_chunk(cursor.offset, cursor.fd, record.get()), 1);

  EXPECT_EQ(imacache::at_ima_chunk_read_next(record.fresh(), &cursor.block, &cursor.offset, &cursor.fd), -1);
  EXPECT_EQ(cursor.offset, file.offsets[1]);
  ASSERT_EQ(imacache::at_ima_chunk_read_next(record.fresh(), &cursor.block, &cursor.offset, &cursor.fd), 1);
  EXPECT_EQ(cursor.offset, file.offsets[2]);
  EXPECT_EQ(record.chunk.start_event, 2001);
  // The end of the only block: no further record, the cursor stays.
  EXPECT_EQ(imacache::at_ima_chunk_read_next(record.fresh(), &cursor.block, &cursor.offset, &cursor.fd), 0);
  EXPECT_EQ(cursor.offset, file.offsets[2]);
  EXPECT_EQ(cursor.position(), static_cast<off_t>(file.used_size));

  // Null pointers and a closed cursor.
  EXPECT_EQ(imacache::at_ima_chunk_read_next(nullptr, &cursor.block, &cursor.offset, &cursor.fd), -1);
  EXPECT_EQ(imacache::at_ima_chunk_read_start(record.get(), nullptr, &cursor.offset, &cursor.fd), -1);
  TestCursor closed;
  EXPECT_EQ(imacache::at_ima_chunk_read_next(record.fresh(), &closed.block, &closed.offset, &closed.fd), -1);
  closed.fd = 0;  // a cleared cursor names no file: standard input is never read
  EXPECT_EQ(imacache::at_ima_cache_find_next_block(&closed.block, &closed.offset, &closed.fd), -1);
}

// A length beyond the largest record the append writes is damage, found
// before anything is allocated for it, even where the used part holds it.
TEST_F(ChunkReaderTest, LengthBeyondTheLargestChunkRecord) {
  const uint32_t length = imacache::kLargestChunkRecord + 1;
  const uint32_t used = imacache::BLOCK_HEADER_SIZE + 4 + length + 1000;
  Bytes bytes(used, 0);
  imacache::block_header header{};
  header.version = imacache::CACHE_BLOCK_VERSION;
  header.used_size = used;
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + imacache::BLOCK_HEADER_SIZE, &length, sizeof length);
  write_file(kFile, std::string(bytes.begin(), bytes.end()), 0600);
  const int fd = open(kFile, O_RDONLY);
  ASSERT_GT(fd, 0);

  TestRecord record;
  EXPECT_EQ(imacache::read_chunk(80, fd, record.get()), -1);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(used)) << "past the part that cannot be located";
  EXPECT_EQ(imacache::read_events(80, fd, record.get(), nullptr), -1);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(used));
  const std::string line = "(): record at 80 claims " + std::to_string(length) +
                           " bytes, more than a chunk record holds (" +
                           std::to_string(imacache::kLargestChunkRecord) + ")";
  EXPECT_EQ(trace_matching("read_chunk" + line).size(), 1u);
  EXPECT_EQ(trace_matching("read_events" + line).size(), 1u);
  close(fd);
}

// VmData of this process, in bytes.
uint64_t data_segment_size() {
  std::istringstream status(read_file("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(ChunkReaderTest, LengthAtTheDataLimit) {
  // A limit the process can live with, and a record length that reaches it.
  const uint64_t limit = (data_segment_size() + (256ull << 20)) & ~0xFFFull;
  if (limit >= 0xFFFFFFFFull) {
    GTEST_SKIP() << "the data segment (" << data_segment_size()
                 << " bytes, a sanitizer's reservations) is larger than any record length";
  }
  Bytes bytes;
  append_u32(bytes, static_cast<uint32_t>(limit));
  append_u32(bytes, static_cast<uint32_t>(limit - 1));
  write_file(kFile, std::string(80, '\0') + std::string(bytes.begin(), bytes.end()), 0600);

  Child child([limit] {
    struct rlimit rl {};
    getrlimit(RLIMIT_DATA, &rl);
    rl.rlim_cur = limit;
    if (setrlimit(RLIMIT_DATA, &rl) != 0) return 10;
    const int fd = open(kFile, O_RDONLY);
    IMACacheChunk record{};
    // At the limit: refused before any allocation, 4 bytes on.
    if (imacache::read_chunk(80, fd, &record) != -1) return 11;
    if (lseek(fd, 0, SEEK_CUR) != 84) return 12;
    // Just below it: not the limit's business; the file does not hold it.
    if (imacache::read_chunk(84, fd, &record) != -1) return 13;
    close(fd);
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(trace_matching("read_chunk(): Rlimit reached because of chunk corruption").size(), 1u);
}

}  // namespace
}  // namespace imatest
