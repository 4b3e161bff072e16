// One block's check, and the removal of a block file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store/validation.h"
#include "store_support.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

using imacache::validate_block;

// Uses StoreTest's fixture unchanged: meta block, cache directory and lock.
class ValidateBlock : public StoreTest {};

TEST_F(ValidateBlock, AcceptsOnlyTheRightVersionAndDigest) {
  // Block 3 with two chunks; each case's header is compared against this one file on disk.
  const block_header good = write_block({.block = 3, .chunks = 2});
  const std::string path = block_file(3);

  struct Case {
    const char *what;
    block_header header;
    int result;
    const char *line;  // the trace line of the refusal
  };
  block_header wrong_version = good;
  // The version field alone differs from the header written to disk.
  wrong_version.version = 0x00010000;
  block_header wrong_digest = good;
  // Flips the lowest bit of the last digest byte, so only the digest disagrees.
  wrong_digest.block_hash[31] ^= 1;
  block_header wrong_size = good;  // the digest then covers other bytes
  wrong_size.used_size -= 1;
  const Case cases[] = {
      {"valid", good, 1, nullptr},
      {"version", wrong_version, -1, "validate_block(): 3 block version missmatch "},
      {"digest", wrong_digest, -1, nullptr},
      {"used size", wrong_size, -1, nullptr},
  };
  // Only the header passed in changes between cases; the file stays the same.
  for (const Case &c : cases) {
    EXPECT_EQ(validate_block(3, path.c_str(), &c.header), c.result) << c.what;
    if (c.line != nullptr) {
      // Checks that the version refusal leaves this trace line last, so it cannot be left over
      // from an earlier case.
      EXPECT_EQ(imatest::trace_matching("missmatch").back(), c.line) << c.what;
    }
  }
  // Each of the four calls traces its entry, and each of the three refusals raises one
  // corrupt-block syslog message, but the corrupted trace is expected for only two of them.
  EXPECT_EQ(imatest::trace_matching("block corrupted>> " + path).size(), 2u);
  EXPECT_EQ(imatest::trace_matching("validate_block(): Entered for BLOCKK>> " + path).size(), 4u);
  syslog().settle();
  EXPECT_EQ(messages_with(syslog(), "IMA_DISK_CORRUPT_BLOCK: Runtime integrity measurement is corrupt. Run time "
                                    "integrity of the system cannot be determined : " + path)
                .size(),
            3u);
}

// Once a block holds events its header's start_event is the first event of
// the block; a forged one is damage even behind a digest fixed up after it.
TEST_F(ValidateBlock, StartEventIsTheBlocksOwn) {
  struct Case {
    const char *what;
    uint32_t chunks;
    uint64_t start_event;
    int result;
  };
  const Case cases[] = {
      {"its own", 2, 300001, 1},
      {"an empty block's", 0, 0, 1},
      {"a chunk later", 2, 301001, -1},
      {"none, with events", 2, 0, -1},
      {"another block's", 2, 200001, -1},
      {"a stray one in an empty block", 0, 5, -1},
  };
  const std::string path = block_file(3);
  // Each case rebuilds block 3, forges start_event and writes the header so the digest covers the
  // forged value. It then recomputes the digest and writes the header again, leaving start_event
  // as the only inconsistency.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    block_header header = write_block({.block = 3, .chunks = c.chunks});
    header.start_event = c.start_event;
    put_header(path, header);
    const Digest digest = digest_of(path, header.used_size);
    std::memcpy(header.block_hash, digest.data(), digest.size());
    put_header(path, header);
    EXPECT_EQ(validate_block(3, path.c_str(), &header), c.result);
  }
  // Four of the six cases are refused, giving four start-event traces and four syslog messages.
  EXPECT_EQ(imatest::trace_matching("validate_block(): 3 block start event").size(), 4u);
  syslog().settle();
  EXPECT_EQ(messages_with(syslog(), "IMA_DISK_CORRUPT_BLOCK").size(), 4u);
}

TEST_F(ValidateBlock, MissingFileIsCorruptAndOutOfRangeArgumentsAreRefusedQuietly) {
  const block_header header = imacache::empty_block_header(1);
  const std::string path = block_file(5);
  // No file exists for block 5: the hash cannot be computed, so the block counts as corrupt and is
  // reported.
  EXPECT_EQ(validate_block(5, path.c_str(), &header), -1);
  EXPECT_EQ(imatest::trace_matching("cannot determine block hash"),
            std::vector<std::string>{"validate_block(): 5 cannot determine block hash " + path});
  EXPECT_TRUE(syslog().wait_for("IMA_DISK_CORRUPT_BLOCK"));

  // Block 200 and a null header are refused before the entry trace, so its count stays at 1.
  EXPECT_EQ(validate_block(200, path.c_str(), &header), -1);
  EXPECT_EQ(validate_block(5, path.c_str(), nullptr), -1);
  EXPECT_EQ(imatest::trace_matching("Entered for BLOCKK").size(), 1u);
}

class RemoveBlock : public StoreTest {};

TEST_F(RemoveBlock, ClearsTheImmutableAttributeThenDeletes) {
  // A closed block is made immutable, so the removal has to clear the attribute first.
  write_block({.block = 0, .chunks = 1, .closed = true});
  const std::string path = block_file(0);
  set_immutable(path, true);
  imacache::remove_block(path.c_str());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(imatest::light_trace_points(), std::vector<std::string>{"50 " + path});
  EXPECT_EQ(imatest::trace_matching("being deleted"),
            std::vector<std::string>{"remove_block(): block name being deleted:" + path});
  // No "Cannot unset" trace means clearing the attribute succeeded.
  EXPECT_TRUE(imatest::trace_matching("Cannot unset").empty());

  imacache::remove_block(path.c_str());  // nothing there: only the trace
  // The second call on a missing file adds only one more light trace point.
  EXPECT_EQ(imatest::light_trace_points().size(), 2u);
}

}  // namespace
}  // namespace storetest
