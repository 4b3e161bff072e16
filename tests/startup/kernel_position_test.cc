// Where a new meta block starts: from the oldest kernel block the kernel
// still holds, which says how much the cache already took.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "imacache/cache.h"
#include "kernelsim.h"
#include "support/shared_meta.h"
#include "support/sandbox.h"
#include "support/syslog_capture.h"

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

// The kernel freed every block it sealed: the last cache block was
// completed with the last sealed block. The unsealed block's first event
// still tells the position; a cache that is not fresh never starts afresh.
TEST(KernelPosition, FromTheUnsealedBlockWhenEverySealedOneWasFreed) {
  struct Case {
    const char *name;
    uint32_t sealed, freed;  // blocks 1..sealed published, 1..freed removed
    uint8_t write_block;
    uint32_t last_block;
  } cases[] = {
      {"nothing sealed yet", 0, 0, 0, 0},
      {"two cache blocks, every sealed block freed", 200, 200, 2, 200},
      {"sealed blocks left", 230, 200, 2, 200},
      {"blocks gone beyond a whole group", 150, 150, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    imatest::Child child([&] {
      imatest::SharedMeta shared;
      kernelsim::Options options;
      options.sign = false;
      kernelsim::KernelSim kernel(options);
      kernel.boot();
      if (c.sealed != 0) kernel.publish(c.sealed);
      for (uint32_t n = 1; n <= c.freed; ++n) std::filesystem::remove(kernel.block_path(static_cast<int32_t>(n)));
      ima_cache_meta *meta = &shared.meta();
      if (check_kernel_and_update_shm(&meta) != 1) return 1;
      if (meta->cur_write_block != c.write_block) return 2;
      if (meta->last_recorded_block != c.last_block || meta->last_recorded_event != uint64_t{c.last_block} * 1000) {
        return 3;
      }
      return 0;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0);
  }
}

}  // namespace
