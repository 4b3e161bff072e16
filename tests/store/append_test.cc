// at_ima_cache_add: the first chunks of a cache, the contiguity rules and
// what is refused before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "kernelsim.h"
#include "store_seams.h"
#include "store/validation.h"
#include "store_support.h"
#include "support/sandbox.h"
#include "tolva/chunk_codec.h"

namespace storetest {
namespace {

using imacache::CACHE_BLOCK_FILE_SIZE;

// True only when all three fields match. The argument order is start event, duplicate count, event
// count, the same order the tests use when they brace-initialise an entry, such as {100001, 0,
// 3000}.
bool entry_is(const ima_cache_block_entry &e, uint64_t start, uint32_t dup, uint64_t count) {
  return e.start_event == start && e.duplicate_count == dup && e.event_count == count;
}

// The meta block's hash table is indexed from 0 while chunk sequence numbers start at 1, so chunk
// seq lives in slot seq - 1: for example, chunk 3 is read from kernel_block_hash[2].
Digest stored_hash(const ima_cache_meta &meta, uint32_t seq) {
  Digest d;
  std::memcpy(d.data(), meta.kernel_block_hash[seq - 1], d.size());
  return d;
}

// The chunk record at `offset` of the block file: its length and bytes.
Bytes record_at(const std::string &path, size_t offset) {
  // Each record is a 4-byte length in host order followed by that many bytes. The first read only
  // needs to reach the length; the second reaches the end of the payload. Example: the first
  // record of a block sits right after the 80-byte header, with its length at bytes 80..83 and its
  // payload from byte 84.
  uint32_t length = 0;
  std::memcpy(&length, head_of(path, offset + 4).data() + offset, 4);
  const Bytes file = head_of(path, offset + 4 + length);
  // Only the payload is returned, without its length prefix, so it compares directly with
  // encoded_chunk().
  return Bytes(file.begin() + static_cast<long>(offset) + 4, file.begin() + static_cast<long>(offset + 4 + length));
}

class Append : public StoreTest {};

TEST_F(Append, FirstKernelBlockStartsTheCache) {
  enable_statistics();
  kernelsim::Options options;
  options.sign = false;
  kernelsim::KernelSim sim(options);
  sim.boot();
  sim.publish(1);
  const Bytes block = imatest::read_bytes(sim.block_path(1));
  const imatest::SignedBlock unpacked = imatest::unpack_block(block);
  // Exactly 1000 records are needed, because at_ima_cache_add refuses 999 or 1001 events (see
  // ChunksThatDoNotContinueTheCacheChangeNothing).
  ASSERT_TRUE(unpacked && unpacked->block && unpacked->block->n_records == 1000);
  ASSERT_EQ(unpacked->block->hash.len, 32u);
  // The first record's sequence number becomes the chunk_start argument, and the cache must be
  // empty for it to be accepted as 1.
  const int32_t first = static_cast<int32_t>(unpacked->block->records[0]->seqno);
  ASSERT_EQ(first, 1);

  // start_time is taken inside the append, so it must fall between these two clock readings.
  const int64_t before = time(nullptr);
  ASSERT_EQ(at_ima_cache_add(block.data(), block.size(), 1000, 1, 0, 0, first, unpacked->block->hash.data), 1);
  const int64_t after = time(nullptr);

  const std::string path = block_file(0);
  const Bytes record = encoded_chunk(1, block);
  const uint32_t L = static_cast<uint32_t>(record.size());
  const block_header h = header_of(path);
  EXPECT_EQ(h.version, 0x00020000u);
  // The used size is the 80-byte header plus the 4-byte length plus the record: 84 + L.
  EXPECT_EQ(h.used_size, 84 + L);
  EXPECT_EQ(h.start_event, 1u);
  EXPECT_EQ(h.last_chunk_seq, 1u);
  EXPECT_EQ(h.event_count, 1000u);
  EXPECT_EQ(h.duplicate_count, 0u);
  EXPECT_EQ(h.end_time, 0);
  EXPECT_GE(h.start_time, before);
  EXPECT_LE(h.start_time, after);
  // The digest covers only the used bytes, not the zero-filled rest of the preallocated file.
  EXPECT_EQ(digest_in(h), digest_of(path, 84 + L));
  // The block file is made at its full size on creation, and cache_size counts that full size, not
  // the used part.
  EXPECT_EQ(file_size(path), CACHE_BLOCK_FILE_SIZE);
  EXPECT_EQ(record_at(path, 80), record);

  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 0, 1000));
  EXPECT_EQ(stored_hash(meta(), 1), imatest::sha256(imatest::read_bytes(sim.block_path(0))));
  // last_recorded_block holds the chunk sequence number of the last chunk counted, here 1.
  EXPECT_EQ(meta().cur_write_block, 0);
  EXPECT_EQ(meta().last_recorded_block, 1u);
  EXPECT_EQ(meta().last_recorded_event, 1000u);
  EXPECT_EQ(meta().total_dup_events, 0u);
  EXPECT_EQ(meta().cache_size, CACHE_BLOCK_FILE_SIZE);

  EXPECT_EQ(oper_text("blocks/ima-cache-0/block_exist"), "TRUE");
  EXPECT_EQ(oper_u32("blocks/ima-cache-0/start_event"), 1u);
  EXPECT_EQ(oper_u32("blocks/ima-cache-0/block_size"), CACHE_BLOCK_FILE_SIZE);
  EXPECT_EQ(oper_u32("blocks/ima-cache-0/end_event"), 1000u);
  EXPECT_EQ(oper_u32("total_events"), 1000u);
  EXPECT_EQ(oper_u64("cache_size"), CACHE_BLOCK_FILE_SIZE);

  // The expected lines must appear in this order, but other trace lines may lie between them. Each
  // search starts at the previous match, so a line found only before its predecessor counts as
  // missing. Once one line fails, at is end() and every later line is reported too.
  const std::vector<std::string> lines = imatest::trace_texts();
  const std::vector<std::string> expected = {
      "at_ima_cache_add(): cache add: chunk start: 1",
      "at_ima_cache_add(): cache add: total event cnt: 1000",
      "at_ima_cache_add(): dup name count: 0",
      "at_ima_cache_add(): Chunk Seq. being added: 1",
      "locate_block_to_append(): last event in cache 0",
      "locate_block_to_append(): chunk start event 1",
      "at_ima_cache_add(): Chunk Seq. successfull added: 1",
  };
  auto at = lines.begin();
  for (const std::string &line : expected) {
    at = std::find(at, lines.end(), line);
    EXPECT_NE(at, lines.end()) << "missing, or out of order: " << line;
  }
}

TEST_F(Append, LaterChunksFollowInTheSameBlock) {
  ASSERT_EQ(append_chunk(1), 1);
  const uint32_t after_first = header_of(block_file(0)).used_size;
  // The third argument is the duplicate-name count, as the header's and the entry's
  // duplicate_count of 3 show.
  ASSERT_EQ(append_chunk(2, chunk_data(2), 3), 1);
  const block_header h = header_of(block_file(0));
  // Chunk 2 starts at event 1001, which is (2 - 1) * 1000 + 1.
  const Bytes second = encoded_chunk(1001, chunk_data(2), 3);
  // The second record follows the first with no padding between them.
  EXPECT_EQ(h.used_size, after_first + 4 + second.size());
  EXPECT_EQ(record_at(block_file(0), after_first), second);
  EXPECT_EQ(h.start_event, 1u);
  EXPECT_EQ(h.last_chunk_seq, 2u);
  EXPECT_EQ(h.event_count, 2000u);
  EXPECT_EQ(h.duplicate_count, 3u);
  EXPECT_EQ(digest_in(h), digest_of(block_file(0), h.used_size));
  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 3, 2000));
  EXPECT_EQ(meta().total_dup_events, 3u);
  EXPECT_EQ(meta().last_recorded_event, 2000u);
  EXPECT_EQ(stored_hash(meta(), 2), chain_hash(2));
  // Unchanged, because the block file was already counted at its full size when it was created.
  EXPECT_EQ(meta().cache_size, CACHE_BLOCK_FILE_SIZE);
}

// A process that stopped after a header rewrite, before the meta block
// counted the chunk: the chunk offered again is counted, not written twice.
TEST_F(Append, ChunkWrittenButNotCountedIsCountedOnce) {
  struct Case {
    const char *name;
    // With 1 written, the meta block counts nothing, so its entry for block 0 is empty. With 3
    // written, it counts 2 chunks, so the entry is {1, 0, 2000}.
    uint32_t chunks_written;  // in block 0; the meta block counts one fewer
  };
  for (const Case &c : {Case{"first of its block", 1}, Case{"in the middle", 3}}) {
    SCOPED_TRACE(c.name);
    write_block({.block = 0, .chunks = c.chunks_written});
    set_position(meta(), 0, c.chunks_written - 1);
    meta().blocks[0] = c.chunks_written == 1 ? ima_cache_block_entry{}
                                              : ima_cache_block_entry{1, 0, uint64_t{c.chunks_written - 1} * 1000};
    const block_header before = header_of(block_file(0));

    ASSERT_EQ(append_chunk(c.chunks_written), 1);
    // The same used size proves that the chunk was only counted and not appended a second time.
    EXPECT_EQ(header_of(block_file(0)).used_size, before.used_size);
    EXPECT_EQ(meta().last_recorded_event, uint64_t{c.chunks_written} * 1000);
    EXPECT_TRUE(entry_is(meta().blocks[0], 1, 0, uint64_t{c.chunks_written} * 1000));
    EXPECT_EQ(stored_hash(meta(), c.chunks_written), chain_hash(c.chunks_written));

    // The next chunk must be written for real, with a digest that matches the grown block.
    ASSERT_EQ(append_chunk(c.chunks_written + 1), 1);
    const block_header after = header_of(block_file(0));
    EXPECT_EQ(after.event_count, uint64_t{c.chunks_written + 1} * 1000);
    EXPECT_EQ(after.last_chunk_seq, c.chunks_written + 1);
    EXPECT_EQ(digest_in(after), digest_of(block_file(0), after.used_size));
    // Removes block 0 so that the next case writes its block anew.
    imacache::remove_block(block_file(0).c_str());
  }
}

TEST_F(Append, ChunksThatDoNotContinueTheCacheChangeNothing) {
  // After three chunks the cache holds events 1..3000, so only a chunk starting at 3001 continues
  // it.
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(append_chunk(seq), 1);
  const Bytes meta_before = meta_bytes();
  const Bytes file_before = head_of(block_file(0));
  const Digest hash = chain_hash(4);
  const Bytes data = chunk_data(4);

  struct Case {
    const char *what;
    uint64_t num_events;
    uint64_t chunk_seq;
    int32_t chunk_start;
    const uint8_t *hash;
    int result;
    const char *line;
  };
  // A chunk start at or below the last event (1, 2001, 3000) is taken as already cached and
  // returns 0. Any other start but 3001 returns -1. A start of -1 is printed as
  // 18446744073709551615 because it is compared as an unsigned 64-bit value. The event count must
  // be exactly 1000, the sequence number must be in 1..20000, and a null hash is refused.
  const Case cases[] = {
      {"first event", 1000, 1, 1, hash.data(), 0, "locate_block_to_append(): Chunk already in the cache 1 "},
      {"cached chunk", 1000, 3, 2001, hash.data(), 0, "locate_block_to_append(): Chunk already in the cache 2001 "},
      {"last event", 1000, 4, 3000, hash.data(), 0, "locate_block_to_append(): Chunk already in the cache 3000 "},
      {"gap of one", 1000, 4, 3002, hash.data(), -1,
       "locate_block_to_append(): Attempt to add discontiguos chunk 3000 -> 3002 "},
      {"gap of a chunk", 1000, 5, 4001, hash.data(), -1,
       "locate_block_to_append(): Attempt to add discontiguos chunk 3000 -> 4001 "},
      {"no start", 1000, 4, -1, hash.data(), -1,
       "locate_block_to_append(): Attempt to add discontiguos chunk 3000 -> 18446744073709551615 "},
      {"999 events", 999, 4, 3001, hash.data(), -1,
       "at_ima_cache_add(): Event count should be MAX IMA Events for cache chunks "},
      {"1001 events", 1001, 4, 3001, hash.data(), -1,
       "at_ima_cache_add(): Event count should be MAX IMA Events for cache chunks "},
      {"chunk 0", 1000, 0, 3001, hash.data(), -1, "at_ima_cache_add(): Chunk Seq. 0 outside 1..20000, refused"},
      {"chunk 20001", 1000, 20001, 3001, hash.data(), -1,
       "at_ima_cache_add(): Chunk Seq. 20001 outside 1..20000, refused"},
      {"no hash", 1000, 4, 3001, nullptr, -1, "at_ima_cache_add(): Chunk Seq. 4 without its data or hash, refused"},
  };
  for (const Case &c : cases) {
    count_encodings();
    // Refusals traced by at_ima_cache_add (first letter 'a') come before the chunk is encoded.
    // Those traced by locate_block_to_append may come after, so the missing-encoding check applies
    // only to the former.
    const bool refused_early = c.line[0] == 'a';
    EXPECT_EQ(at_ima_cache_add(data.data(), data.size(), c.num_events, c.chunk_seq, 0, 0, c.chunk_start, c.hash),
              c.result)
        << c.what;
    EXPECT_EQ(imatest::trace_texts().back(), c.line) << c.what;
    if (refused_early) {
      EXPECT_TRUE(encode_capacities().empty()) << c.what << ": encoded";
    }
    // Whether the result is 0 or -1, neither the meta block nor the block file may change.
    EXPECT_EQ(meta_bytes(), meta_before) << c.what;
    EXPECT_EQ(head_of(block_file(0)), file_before) << c.what;
  }
  // A refused or already-cached chunk leaves the position untouched, so chunk 4 is still accepted.
  EXPECT_EQ(append_chunk(4), 1);  // the cache goes on where it was
}

TEST_F(Append, DuplicateNamesAreCountedAndStoredAsAList) {
  ASSERT_EQ(append_chunk(1, chunk_data(1), 5), 1);
  const Bytes record = record_at(block_file(0), 80);
  IMACacheChunk decoded{};
  // The record at 80 is the block's first one. The decoded chunk owns allocations, which is why it
  // is freed below.
  ASSERT_EQ(tidl_IMACacheChunk_decode_ext(&decoded, record.data(), record.size(), nullptr, nullptr, 0), TIDL_OK);
  EXPECT_EQ(decoded.start_event, 1);
  EXPECT_EQ(decoded.dup_name_count, 5u);
  EXPECT_EQ(decoded.dup_name_list_count, 5u);
  EXPECT_EQ(decoded.present, 0xFF);
  EXPECT_EQ(Bytes(decoded.block_data.data, decoded.block_data.data + decoded.block_data.len), chunk_data(1));
  tidl_IMACacheChunk_free_ext(&decoded, nullptr, 0, nullptr);
  EXPECT_EQ(header_of(block_file(0)).duplicate_count, 5u);
  EXPECT_TRUE(entry_is(meta().blocks[0], 1, 5, 1000));
  EXPECT_EQ(meta().total_dup_events, 5u);
}

TEST_F(Append, NoCacheDirectoryMeansNoBlockAnywhere) {
  // With an empty cache directory, a block path would be built at the root, which is why the test
  // checks "/ima-cache-0" there.
  std::memset(meta().cache_dir, 0, sizeof meta().cache_dir);
  const Bytes meta_before = meta_bytes();
  EXPECT_EQ(append_chunk(1), -1);
  EXPECT_FALSE(exists("/ima-cache-0"));
  EXPECT_EQ(meta_bytes(), meta_before);
}

TEST_F(Append, NotMappedFails) {
  ima_cache_meta *mapped = imacache::g_meta;
  // EXPECT rather than ASSERT is used between these lines, so g_meta is always restored before the
  // fixture tears down.
  imacache::g_meta = nullptr;
  EXPECT_EQ(append_chunk(1), -1);
  imacache::g_meta = mapped;
  EXPECT_FALSE(exists(block_file(0)));
}

// A crash between a record write and its digest write leaves the current
// block invalid: the append does not use it, and the chunks are drained
// again from where the validation reset the cache.
TEST_F(Append, InvalidCurrentBlockFailsTheAppendAndIsDrainedAgain) {
  write_block({.block = 0, .chunks = 100, .closed = true});
  block_header b1 = write_block({.block = 1, .chunks = 3});
  // Growing used_size by 50 makes the stored digest disagree with the used bytes, just as an
  // unhashed record would.
  b1.used_size += 50;  // a record the digest never saw
  put_header(block_file(1), b1);
  set_position(meta(), 1, 3);
  meta().blocks[1] = {100001, 0, 3000};

  // Validation removes block 1 and rolls the cache back to the end of block 0, which is 100 chunks
  // × 1000 = event 100000. The write block stays at 1.
  EXPECT_EQ(append_chunk(104), -1);
  EXPECT_FALSE(exists(block_file(1)));
  EXPECT_EQ(meta().last_recorded_event, 100000u);
  EXPECT_EQ(meta().cur_write_block, 1);

  // Chunks 101..103 must be drained again before 104, and the rebuilt block starts at event
  // 100001.
  for (uint32_t seq = 101; seq <= 104; ++seq) ASSERT_EQ(append_chunk(seq), 1) << seq;
  const block_header h = header_of(block_file(1));
  EXPECT_EQ(h.start_event, 100001u);
  EXPECT_EQ(h.event_count, 4000u);
  EXPECT_TRUE(entry_is(meta().blocks[1], 100001, 0, 4000));
}

}  // namespace
}  // namespace storetest
