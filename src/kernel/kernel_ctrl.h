// The kernel's IMA control device.
#pragma once

namespace imacache {

inline constexpr const char *kKernelCtrlDevice = "/dev/tolva_ima_ctrl";
inline constexpr unsigned long kFreeBlocksRequest = 0xC008CC01;  // _IOWR(0xCC, 1, 8 bytes)
inline constexpr unsigned kBlocksFreedPerRequest = 100;

}  // namespace imacache
