// Every defect the simulated kernel can put into a block, drained behind two
// sound blocks and before a third: what the drain returns and logs, how far
// the cache then reaches, and what a reader and the chain walk make of the
// result. Signing is on, so each chunk read back is verified.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_fixture.h"
#include "imacache/kernel.h"
#include "kernelsim.h"
#include "store/validation.h"

namespace faulttest {
namespace {

using kernelsim::BadBlock;

struct BadBlockRow {
  const char *name;
  BadBlock kind;          // kernel block 3's defect; block 4 is sound
  uint32_t drain;         // ima_cache_read_job(1), the cron run
  const char *line;       // the drain's trace line for it
  uint64_t last_event;    // last_recorded_event afterwards
  const char *served;     // the chunks the cache then serves, in order
  std::vector<const char *> messages;  // the syslog messages of reading and walking them
};

const char *const kSignFailed =
    "MGBL-2-IMA_BLOCK_SIGN_VALIDATION_FAILED: Runtime integrity sign validation failed. Run time integrity of the "
    "system cannot be determined.";
const char *const kOneLeftBehind = "MGBL-6-IMA_KERNEL_DRAIN_FAIL: 1 IMA kernel blocks failed to drain";
const char *const kTwoLeftBehind = "MGBL-6-IMA_KERNEL_DRAIN_FAIL: 2 IMA kernel blocks failed to drain";
const char *const kChunk2Corrupt =
    "MGBL-2-IMA_DISK_CORRUPT_CHUNK: Runtime integrity measurement is corrupt. Run time integrity of the system "
    "cannot be determined. Corrupted events: 1001 - 2000";
const char *const kChunk3Corrupt =
    "MGBL-2-IMA_DISK_CORRUPT_CHUNK: Runtime integrity measurement is corrupt. Run time integrity of the system "
    "cannot be determined. Corrupted events: 2001 - 3000";

const BadBlockRow kRows[] = {
    // A run ends at the first block that is not there; what follows waits.
    {"missing", BadBlock::missing, 0, "No new ima_block present in tolva_ima after:2", 2000, "1-2", {}},
    {"empty", BadBlock::empty, kFailed, "kernel block data length is zero", 2000, "1-2", {}},
    {"oversized", BadBlock::oversized, kFailed, "buffer overflow occurred", 2000, "1-2", {}},
    {"largest", BadBlock::largest, 0, "Block read from tolva_ima 4", 4000, "1-4", {}},
    {"garbage", BadBlock::garbage, kFailed, "unpacking of kernel block failed", 2000, "1-2", {}},
    {"records_999", BadBlock::records_999, kFailed, "Failed to add block :3 to cache", 2000, "1-2", {}},
    // Without its seqno the block's first event is unknown: refused.
    {"no_seqno", BadBlock::no_seqno, kFailed, "seqno not present in record[0]", 2000, "1-2", {}},
    {"short_hash", BadBlock::short_hash, kFailed, "kernel block 3 carries no 32-byte hash", 2000, "1-2", {}},
    // The drain does not verify: these are cached, and found by the reader
    // (signature) and by the chain walk (the hash block 3 carries does not
    // match block 2, whose events are reported).
    {"bad_signature", BadBlock::bad_signature, 0, "Block read from tolva_ima 4", 4000, "1-4", {kSignFailed}},
    {"broken_chain", BadBlock::broken_chain, 0, "Block read from tolva_ima 4", 4000, "1-4", {kChunk2Corrupt}},
    // Sound signatures over what the block holds, but the reader is handed
    // bytes of another form, or a block in another block's place: both
    // fail verification, and the walk reports the chunk's events.
    {"not_canonical", BadBlock::not_canonical, 0, "Block read from tolva_ima 4", 4000, "1-4",
     {kSignFailed, kChunk3Corrupt}},
    {"wrong_number", BadBlock::wrong_number, 0, "Block read from tolva_ima 4", 4000, "1-2 -1 4",
     {kSignFailed, kChunk3Corrupt}},
};

void PrintTo(const BadBlockRow &row, std::ostream *out) { *out << row.name; }

class BadKernelBlock : public testing::TestWithParam<BadBlockRow> {
 protected:
  FaultFixture f{true};
};

TEST_P(BadKernelBlock, Drained) {
  const BadBlockRow &row = GetParam();
  f.cache().add(2);
  f.cache().kernel().publish_bad(row.kind);
  f.cache().kernel().publish(1);

  EXPECT_EQ(ima_cache_read_job(1), row.drain);
  EXPECT_EQ(traced(std::string("ima_cache_read_job(): ") + row.line), 1u);
  EXPECT_TRUE(f.locks_free());
  EXPECT_EQ(f.last_recorded_event(), row.last_event);

  // Nothing cached before the bad block is lost, nothing after it is
  // served, and a refused block is tried again by the next run.
  EXPECT_EQ(f.served(), row.served);
  EXPECT_EQ(imacache::validate_all_chunks(), 0);
  EXPECT_EQ(f.read_at(1001), (ReadBack{1, 2}));
  EXPECT_EQ(f.last_recorded_event(), row.last_event);
  EXPECT_EQ(traced("ima_cache_read_job(): BLOCK address to read: /sys/kernel/security/tolva_ima/3"),
            row.last_event == 2000 ? 2u : 1u);
  if (row.last_event == 2000) {
    // Each run that stops short of block 4 tells the operator what it leaves
    // behind: blocks 3 and 4, or block 4 behind a missing block 3.
    const std::string left = row.kind == BadBlock::missing ? kOneLeftBehind : kTwoLeftBehind;
    EXPECT_EQ(f.messages(), std::vector<std::string>(2, left));
    EXPECT_EQ(traced("sign validation failed"), 0u);
  } else {
    EXPECT_EQ(f.messages(), std::vector<std::string>(row.messages.begin(), row.messages.end()));
    if (row.messages.empty()) {
      EXPECT_EQ(traced("sign validation failed"), 0u);
    }
  }
  EXPECT_TRUE(f.locks_free());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadKernelBlock, testing::ValuesIn(kRows), RowName());

}  // namespace
}  // namespace faulttest
