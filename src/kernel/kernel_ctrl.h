// The kernel's IMA control device.
#pragma once

namespace imacache {

inline constexpr const char *kKernelCtrlDevice = "/dev/tolva_ima_ctrl";
inline constexpr unsigned long kFreeBlocksRequest = 0xC008CC01;  // _IOWR(0xCC, 1, 8 bytes)
inline constexpr unsigned kBlocksFreedPerRequest = 100;

enum class FreeOutcome {
  served,     // the kernel accepted the request
  refused,    // the request failed
  no_device,  // the device could not be opened
};

// Asks the kernel to free its oldest 100 numbered kernel blocks: opens the
// device read-only and sends the free-blocks request with the words 100
// and 1. No lock.
FreeOutcome request_kernel_block_free();

}  // namespace imacache
