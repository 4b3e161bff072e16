// Writes that fail while a block is created or its header rewritten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "store/block_file.h"
#include "store_seams.h"
#include "store_support.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

using imacache::CACHE_BLOCK_FILE_SIZE;

class CreateFaults : public StoreTest {};

TEST_F(CreateFaults, FailingZeroFillRemovesTheNewBlock) {
  // Non-zero preset values show what a failed creation undoes: cache_size keeps its 10, and the
  // entry's start event goes back to 0.
  meta().cache_size = 10;
  meta().blocks[0] = {1, 0, 0};
  // Only 64 KiB writes are matched. 100 of them pass and the 101st fails with EIO, as
  // writes_seen() confirms.
  fail_write(65536, 100, 0, EIO);  // the fill writes 64 KiB at a time
  EXPECT_EQ(imacache::open_cache_block(0, O_RDWR, 1), -1);
  EXPECT_EQ(writes_seen(), 101);  // stopped at the failure
  EXPECT_FALSE(exists(block_file(0)));
  EXPECT_EQ(meta().cache_size, 10u);
  EXPECT_EQ(meta().blocks[0].start_event, 0u);
  EXPECT_EQ(imatest::trace_matching("Failed to zero-fill block"),
            std::vector<std::string>{"open_cache_block(): Failed to zero-fill block " + block_file(0) +
                                     ": Input/output error"});
}

TEST_F(CreateFaults, HeaderThatCannotBeWrittenRemovesTheNewBlock) {
  meta().cache_size = 10;
  meta().blocks[0] = {1, 0, 0};
  // Of the 80-byte header write, only the first 40 bytes reach the file.
  fail_write(80, 0, 40);
  EXPECT_EQ(imacache::open_cache_block(0, O_RDWR, 1), -1);
  EXPECT_FALSE(exists(block_file(0)));
  EXPECT_EQ(meta().cache_size, 10u);
  EXPECT_EQ(meta().blocks[0].start_event, 0u);
  EXPECT_EQ(imatest::trace_matching("Failed to write block header"),
            std::vector<std::string>{"open_cache_block(): Failed to write block header " + block_file(0)});
}

// Each test gets block 2 with 3 chunks and a descriptor open on it. fresh_ is the header a 4th
// chunk's append would write, with one more chunk and 1000 more events but no new record.
class HeaderUpdate : public StoreTest {
 protected:
  // Block 2 with 3 chunks, and the header copy of a 4th chunk's append.
  void SetUp() override {
    StoreTest::SetUp();
    old_ = write_block({.block = 2, .chunks = 3});
    set_position(meta(), 2, 3);
    fresh_ = old_;
    fresh_.event_count += 1000;
    fresh_.last_chunk_seq += 1;
    fd_ = open(block_file(2).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 1);
  }
  void TearDown() override {
    close(fd_);
    StoreTest::TearDown();
  }
  // The trace line names the descriptor number, so the expected text is built from fd_.
  std::string trace_line() const {
    return "update_cache_block_hdr(): Unable to update block header to fd " + std::to_string(fd_);
  }

  block_header old_{}, fresh_{};
  int fd_ = -1;
};

TEST_F(HeaderUpdate, WritesTheHeaderThenTheDigestOfTheFile) {
  imacache::update_cache_block_hdr(fd_, &fresh_, 2);
  const block_header h = header_of(block_file(2));
  EXPECT_EQ(h.event_count, old_.event_count + 1000);
  EXPECT_EQ(digest_in(h), digest_of(block_file(2), h.used_size));
  // The newly computed digest is stored back into the caller's header copy as well as into the
  // file.
  EXPECT_EQ(digest_in(fresh_), digest_in(h));
  EXPECT_NE(digest_in(h), digest_in(old_));
}

TEST_F(HeaderUpdate, PartlyWrittenHeaderIsZeroedAndTheDigestLeftAlone) {
  // The 40 bytes that reached the file are zeroed. The rest of the old header stays, and the
  // digest step is never reached, so no "Failed to calc" trace appears.
  fail_write(80, 0, 40);
  imacache::update_cache_block_hdr(fd_, &fresh_, 2);
  EXPECT_EQ(imatest::trace_matching("Unable to update block header"), std::vector<std::string>{trace_line()});
  const Bytes bytes = head_of(block_file(2), 40);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 40, [](uint8_t b) { return b == 0; }));
  const block_header h = header_of(block_file(2));
  EXPECT_EQ(h.event_count, old_.event_count);  // beyond the 40 bytes: the old header
  EXPECT_TRUE(imatest::trace_matching("Failed to calc").empty());
}

TEST_F(HeaderUpdate, PartlyWrittenDigestIsZeroed) {
  // Only 32-byte writes are matched, so the header write passes and the digest write stops after
  // 10 bytes.
  fail_write(32, 0, 10);
  imacache::update_cache_block_hdr(fd_, &fresh_, 2);
  EXPECT_EQ(imatest::trace_matching("Unable to update block header"),
            std::vector<std::string>{"update_block_hash(): Unable to update block header to fd " + std::to_string(fd_)});
  const block_header h = header_of(block_file(2));
  EXPECT_EQ(h.event_count, old_.event_count + 1000);
  // Expected result: the old digest with its first 10 bytes zeroed.
  Digest want = digest_in(old_);  // the bytes that did reach the file are zeroed
  std::fill(want.begin(), want.begin() + 10, 0);
  EXPECT_EQ(digest_in(h), want);
}

TEST_F(HeaderUpdate, DigestThatCannotBeComputedLeavesTheOldOne) {
  // With cache_dir pointing elsewhere, the block can't be opened by path to be hashed. The new
  // header is written, but the digest keeps its old value.
  std::strcpy(meta().cache_dir, "/harddisk:/ima/elsewhere");
  imacache::update_cache_block_hdr(fd_, &fresh_, 2);
  EXPECT_EQ(imatest::trace_matching("Failed to calc block hash"),
            std::vector<std::string>{"update_block_hash(): Failed to calc block hash /harddisk:/ima/elsewhere/ima-cache-2"});
  const block_header h = header_of(block_file(2));
  EXPECT_EQ(h.event_count, old_.event_count + 1000);
  EXPECT_EQ(digest_in(h), digest_in(old_));
}

// The close's rewrite: header and digest in one write, never one without
// the other for a reader in between.
TEST_F(HeaderUpdate, WholeHeaderGoesInOneWriteWithTheDigestItGivesTheFile) {
  // With 1000 matching writes allowed, the failure is never reached, so this only counts writes. A
  // single write proves that header and digest went together.
  fail_write(1, 1000, 0);  // never met: counts the writes from here
  imacache::write_block_header_whole(fd_, &fresh_, 2);
  EXPECT_EQ(writes_seen(), 1);
  const block_header h = header_of(block_file(2));
  EXPECT_EQ(h.event_count, old_.event_count + 1000);
  EXPECT_EQ(digest_in(h), digest_of(block_file(2), h.used_size));
  EXPECT_EQ(digest_in(fresh_), digest_in(h));
}

TEST_F(HeaderUpdate, WholeHeaderWhoseDigestCannotBeComputedIsWrittenWithTheOldOne) {
  // The header is still written, with its old digest, so the next validation finds the block
  // invalid.
  std::strcpy(meta().cache_dir, "/harddisk:/ima/elsewhere");
  imacache::write_block_header_whole(fd_, &fresh_, 2);
  EXPECT_EQ(imatest::trace_matching("Failed to calc block hash"),
            std::vector<std::string>{
                "write_block_header_whole(): Failed to calc block hash /harddisk:/ima/elsewhere/ima-cache-2"});
  const block_header h = header_of(block_file(2));
  EXPECT_EQ(h.event_count, old_.event_count + 1000);  // found invalid by the next check
  EXPECT_EQ(digest_in(h), digest_in(old_));
}

TEST_F(HeaderUpdate, PartlyWrittenWholeHeaderIsZeroed) {
  // A partial single write is zeroed over the bytes that did reach the file.
  fail_write(80, 0, 40);
  imacache::write_block_header_whole(fd_, &fresh_, 2);
  EXPECT_EQ(imatest::trace_matching("Unable to update block header"),
            std::vector<std::string>{"write_block_header_whole(): Unable to update block header to fd " +
                                     std::to_string(fd_)});
  const Bytes bytes = head_of(block_file(2), 40);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(HeaderUpdate, NoDescriptorOrNoHeaderDoesNothing) {
  // A descriptor of -1 or a null header returns before any write, so the block's size and header
  // stay as they were.
  imacache::update_cache_block_hdr(-1, &fresh_, 2);
  imacache::update_cache_block_hdr(fd_, nullptr, 2);
  EXPECT_EQ(file_size(block_file(2)), CACHE_BLOCK_FILE_SIZE);
  EXPECT_EQ(header_of(block_file(2)).event_count, old_.event_count);
  EXPECT_EQ(writes_seen(), 0);
}

}  // namespace
}  // namespace storetest
