// What the simulated kernel and the interposed control device share: the
// simulator's state directory and the free-blocks request.
//
//   kStateDir/state        the simulator's progress, "key value" lines; the
//                          "block_dir" line tells the control device where the
//                          block files are
//   kStateDir/signing_key.pem  the kernel's private signing key, mode 0600
//   kStateDir/free_requests    one line per free request, appended
//   kStateDir/fail_free    while it exists, free requests fail with EIO
#pragma once

#include <cstdint>

namespace kernelsim {

inline constexpr const char *kStateDir = "/run/kernelsim";
inline constexpr const char *kStateFile = "/run/kernelsim/state";
inline constexpr const char *kSigningKeyFile = "/run/kernelsim/signing_key.pem";
inline constexpr const char *kFreeLog = "/run/kernelsim/free_requests";
inline constexpr const char *kFailFreeSwitch = "/run/kernelsim/fail_free";
// While present, free requests are taken (result 0) but nothing is freed
// yet: a kernel that acts on them later.
inline constexpr const char *kDeferFreeSwitch = "/run/kernelsim/defer_free";
inline constexpr const char *kStateBlockDirKey = "block_dir";

inline constexpr const char *kDefaultBlockDir = "/sys/kernel/security/tolva_ima/";
inline constexpr const char *kControlDevice = "/dev/tolva_ima_ctrl";

// The free-blocks request: _IOWR(0xCC, 1, 8 bytes); its argument is two
// 32-bit words in the machine's byte order, the block count and 1.
inline constexpr unsigned long kFreeRequest = 0xC008CC01ul;
inline constexpr uint32_t kFreeCount = 100;
inline constexpr uint32_t kFreeFlag = 1;

}  // namespace kernelsim
