// Where a new meta block starts: from the oldest kernel block the kernel
// still holds, which says how much the cache already took.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "imacache/cache.h"
#include "support/kernel_blocks.h"
#include "support/shared_meta.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"
#include "tolva_ima.pb-c.h"

namespace {

void publish_files(uint32_t first, uint32_t last) {
  std::filesystem::remove_all("/sys/kernel/security/tolva_ima");
  std::filesystem::create_directories("/sys/kernel/security/tolva_ima");
  for (uint32_t n = first; n != 0 && n <= last; ++n) imatest::write_file("/sys/kernel/security/tolva_ima/" + std::to_string(n), "");
}

TEST(KernelPosition, FromTheOldestKernelBlockLeft) {
  struct Case {
    const char *name;
    uint32_t first, last;  // kernel block files present; none when first is 0
    uint8_t write_block;
    uint32_t last_block;
    uint64_t last_event;
    const char *message;  // expected syslog text, or null
  } cases[] = {
      {"nothing freed", 1, 5, 0, 0, 0, nullptr},
      {"two cache blocks drained", 201, 230, 2, 200, 200000, nullptr},
      {"unexpected blocks behind the oldest group", 150, 230, 2, 200, 200000,
       "MGBL-6-IMA_UNEXPECTED_BLOCK_FOUND: Unexpected IMA kernel blocks found: 150 - 200"},
      {"no block at any probe point", 0, 0, 0, 0, 0, nullptr},
      {"last possible group", 19901, 19950, 199, 19900, 19900000, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    imatest::Child child([&] {
      imatest::SharedMeta shared;
      imatest::SyslogCapture syslog;
      publish_files(c.first, c.first == 0 ? 0 : c.last);
      ima_cache_meta *meta = &shared.meta();
      if (check_kernel_and_update_shm(&meta) != 1) return 1;
      if (meta->cur_write_block != c.write_block) return 2;
      if (meta->last_recorded_block != c.last_block || meta->last_recorded_event != c.last_event) return 3;
      if (c.message != nullptr && !syslog.wait_for(c.message)) return 4;
      if (c.message == nullptr && syslog.settle(std::chrono::milliseconds(50)) != 0) return 5;
      return 0;
    });
    EXPECT_EQ(child.wait(), 0);
  }
}

// Block -1 with one unsealed event, the one after the last sealed block.
void publish_unsealed(uint32_t sealed) {
  TolvaIma__ImaRecord record = TOLVA_IMA__IMA_RECORD__INIT;
  record.has_seqno = 1;
  record.seqno = sealed * 1000 + 1;
  TolvaIma__ImaRecord *records[] = {&record};
  TolvaIma__ImaBlock block = TOLVA_IMA__IMA_BLOCK__INIT;
  block.has_block_number = 1;
  block.block_number = -1;
  block.n_records = 1;
  block.records = records;
  TolvaIma__ImaSignedBlock signed_block = TOLVA_IMA__IMA_SIGNED_BLOCK__INIT;
  signed_block.block = &block;
  const imatest::Bytes bytes = imatest::pack_signed(signed_block);
  imatest::write_file("/sys/kernel/security/tolva_ima/-1", std::string(bytes.begin(), bytes.end()));
}

// No numbered block left: block -1 tells a kernel that sealed nothing yet
// from one that freed everything it sealed into completed cache blocks.
TEST(KernelPosition, NoNumberedBlockLeftAfterEveryOneWasFreed) {
  struct Case {
    const char *name;
    uint32_t sealed;
    uint8_t write_block;
    uint32_t last_block;
  } cases[] = {
      {"nothing sealed yet", 0, 0, 0},
      {"two cache blocks drained, all freed", 200, 2, 200},
      {"sealed count not a whole group", 150, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    imatest::Child child([&] {
      imatest::SharedMeta shared;
      publish_files(0, 0);
      publish_unsealed(c.sealed);
      ima_cache_meta *meta = &shared.meta();
      if (check_kernel_and_update_shm(&meta) != 1) return 1;
      if (meta->cur_write_block != c.write_block) return 2;
      if (meta->last_recorded_block != c.last_block || meta->last_recorded_event != uint64_t{c.last_block} * 1000) {
        return 3;
      }
      return 0;
    });
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
