// Rebuilding a new meta block when the kernel has already freed blocks: the
// counters the block files cannot give back come from the statistics.
#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "kernelsim.h"
#include "store/block_format.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using imacache::g_meta;

constexpr uint64_t kCreation = 1700000000;
constexpr uint64_t kPublishedSize = 3 * uint64_t{imacache::CACHE_BLOCK_FILE_SIZE};

// cache_size comes from what the block files take, not from the published
// statistics, which lag the files after a process is killed between a
// change and its publication.
TEST(Recovery, CacheSizeIsWhatTheBlockFilesTake) {
  struct Case {
    const char *name;
    bool write_block_file;
  } cases[] = {
      {"partly written block removed", true},
      {"stopped right after a block was completed", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    imatest::Child child([&] {
      imatest::DiagSession diag;
      imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
      imatest::write_file("/pkg/lib/libsysdb.so", "");
      kernelsim::Options options;
      options.sign = false;
      options.creation_seconds = kCreation;
      kernelsim::KernelSim kernel(options);
      kernel.boot();
      // The kernel has freed blocks 1 .. 100: cache block 1 is the write block.
      for (int n = 101; n <= 110; ++n) imatest::write_file(kernel.block_path(n), "");
      update_cache_oper_data(100000, 0, 1, kPublishedSize, nullptr);
      const std::string dir = "/misc/disk1/ima/ima_cache_lc1-" + std::to_string(kCreation);
      fs::create_directories(dir);
      imatest::write_file(dir + "/ima-cache-0", std::string(12345, 'x'));
      if (c.write_block_file) imatest::write_file(dir + "/ima-cache-1", "partly written");

      if (at_ima_cache_init() != 1) return 1;
      if (g_meta->cur_write_block != 1 || g_meta->last_recorded_block != 100) return 2;
      if (fs::exists(dir + "/ima-cache-1")) return 3;
      return g_meta->cache_size == 12345 ? 0 : 4;
    });
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
    shm_unlink(IMA_CACHE_META_NAME);
    fs::remove_all("/misc/disk1");
  }
}

}  // namespace
