// block_end: a full block is cut to its used size, sealed, accounted, and
// the kernel is asked to free its 100 kernel blocks (the simulator serves
// the control device in this program).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "kernelsim.h"
#include "store/block_file.h"
#include "store_support.h"
#include "support/sandbox.h"

namespace storetest {
namespace {

using imacache::CACHE_BLOCK_FILE_SIZE;

// Both syslog messages name 100 kernel blocks, the number a full cache block holds.
constexpr const char *kSuccess = "IMA_KERNEL_DRAIN_SUCCESS: 100 IMA kernel blocks drained";
constexpr const char *kFail = "IMA_KERNEL_DRAIN_FAIL: 100 IMA kernel blocks failed to drain";

class CloseBlock : public StoreTest {
 protected:
  // Only 3 kernel blocks are published, so a free request for 100 can free only those 3.
  void boot_kernel() {
    kernelsim::Options options;
    options.sign = false;
    sim_.emplace(options);
    sim_->boot();
    sim_->publish(3);
  }

  // Closes `block`, written with 100 chunks and counted as created, as the
  // append does: through its open descriptor and header copy.
  block_header close_full_block(uint32_t block) {
    // header_ is a member because block_end updates the copy it is given. The returned copy
    // supplies the expected end_time and used size.
    header_ = write_block({.block = block, .chunks = 100});
    set_position(meta(), block, 100);
    // This counts the block at its full preallocated size, as the creation of a block does.
    meta().cache_size += CACHE_BLOCK_FILE_SIZE;
    const int fd = open(block_file(static_cast<int>(block)).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 1);
    // Taken before block_end, so end_time can be checked against it.
    before_ = time(nullptr);
    imacache::block_end(static_cast<uint8_t>(block), fd, &header_);
    close(fd);
    return header_;
  }

  std::optional<kernelsim::KernelSim> sim_;
  block_header header_{};
  int64_t before_ = 0;
};

TEST_F(CloseBlock, FullBlockIsCutSealedAccountedAndItsKernelBlocksFreed) {
  enable_statistics();
  boot_kernel();
  // The extra 5000 would survive an adjustment by differences. Expecting exactly used_size
  // afterwards shows that cache_size is recomputed from the block files.
  meta().cache_size = 5000;
  const block_header h = close_full_block(0);
  const std::string path = block_file(0);

  EXPECT_EQ(file_size(path), h.used_size);
  EXPECT_TRUE(is_immutable(path));
  const block_header on_disk = header_of(path);
  EXPECT_GE(on_disk.end_time, before_);
  EXPECT_EQ(on_disk.end_time, h.end_time);
  EXPECT_EQ(digest_in(on_disk), digest_of(path, h.used_size));
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_EQ(meta().cache_size, h.used_size) << "what the block files take";
  EXPECT_EQ(oper_u32("blocks/ima-cache-0/block_size"), h.used_size);
  EXPECT_EQ(oper_u64("cache_size"), h.used_size);

  // The request asks for 100 blocks with flag 1, and the simulator reports that it freed the 3 it
  // held.
  EXPECT_EQ(kernelsim::KernelSim::free_log(),
            std::vector<std::string>{"free count=100 flag=1 result=0 freed=3 first=1 last=3"});
  EXPECT_TRUE(syslog().wait_for(kSuccess));
  EXPECT_EQ(imatest::trace_matching("Deleted kernel blocks"),
            std::vector<std::string>{"block_end(): Deleted kernel blocks succeeded for block 0"});
}

TEST_F(CloseBlock, WithoutTheControlDeviceTheBlockStillClosesAsDrained) {
  // The kernel holds the block's kernel blocks, but has no control device.
  imatest::write_file("/sys/kernel/security/tolva_ima/401", "");
  // No simulator is booted here, so the free request cannot reach a control device. The close is
  // still traced as successful.
  const block_header h = close_full_block(4);
  EXPECT_EQ(file_size(block_file(4)), h.used_size);
  EXPECT_TRUE(is_immutable(block_file(4)));
  // The write block advances past block 4.
  EXPECT_EQ(meta().cur_write_block, 5);
  EXPECT_TRUE(syslog().wait_for(kSuccess));
  EXPECT_EQ(imatest::trace_matching("Deleted kernel blocks").size(), 1u);
}

TEST_F(CloseBlock, RefusedFreeRequestIsReportedAndTheBlockClosedAllTheSame) {
  boot_kernel();
  // The simulator now fails free requests with EIO. The block is still truncated and sealed, and
  // only the failure message is logged.
  kernelsim::KernelSim::set_free_failure(true);
  const block_header h = close_full_block(0);
  EXPECT_EQ(file_size(block_file(0)), h.used_size);
  EXPECT_TRUE(is_immutable(block_file(0)));
  EXPECT_EQ(meta().cur_write_block, 1);
  EXPECT_TRUE(syslog().wait_for(kFail));
  EXPECT_TRUE(messages_with(syslog(), "IMA_KERNEL_DRAIN_SUCCESS").empty());
  EXPECT_EQ(imatest::trace_matching("Failed to free kernel memory"),
            std::vector<std::string>{"block_end(): Failed to free kernel memory corresponding to 0 cache block"});
  EXPECT_EQ(kernelsim::KernelSim::free_log(), std::vector<std::string>{"free count=100 flag=1 result=-1 error=EIO"});
}

TEST_F(CloseBlock, LastBlockStaysCurrentAndASecondCloseChangesNothing) {
  boot_kernel();
  const block_header h = close_full_block(199);
  // Block 199 is the last one, so the write block does not advance past it.
  EXPECT_EQ(meta().cur_write_block, 199);
  EXPECT_EQ(file_size(block_file(199)), h.used_size);
  const uint64_t cache_size = meta().cache_size;

  // Closed before: no second accounting, no second free request.
  block_header again = header_of(block_file(199));
  // A read-only descriptor is enough, because a block that is already closed is not written again.
  const int fd = open(block_file(199).c_str(), O_RDONLY | O_CLOEXEC);
  imacache::block_end(199, fd, &again);
  close(fd);
  // A second close must not change the cache size, the free log or end_time.
  EXPECT_EQ(meta().cache_size, cache_size);
  EXPECT_EQ(kernelsim::KernelSim::free_log().size(), 1u);
  EXPECT_EQ(header_of(block_file(199)).end_time, h.end_time);
  EXPECT_EQ(imatest::trace_matching("block 199 already closed").size(), 1u);
}

}  // namespace
}  // namespace storetest
