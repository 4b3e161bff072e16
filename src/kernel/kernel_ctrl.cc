/*
 * Sends the kernel one free-blocks ioctl. UniqueFd closes the device when the function returns,
 * whatever the outcome.
 */
#include "kernel/kernel_ctrl.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <array>
#include <cstdint>

#include "store/unique_fd.h"

namespace imacache {

using FreeWords = std::array<uint32_t, 2>;  // the count, then 1
// Ties the fixed request number to its encoding: magic 0xCC, number 1, an 8-byte argument.
static_assert(kFreeBlocksRequest == _IOWR(0xCC, 1, FreeWords));

FreeOutcome request_kernel_block_free() {
  const UniqueFd device = open_fd(kKernelCtrlDevice, O_RDONLY);
  if (!device.valid()) return FreeOutcome::no_device;
  FreeWords words{kBlocksFreedPerRequest, 1};
  return ioctl(device.get(), kFreeBlocksRequest, words.data()) < 0 ? FreeOutcome::refused : FreeOutcome::served;
}

}  // namespace imacache
