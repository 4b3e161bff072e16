// What inspection reads from the kernel's IMA export, read-only and without
// the library's readers (which refresh signing_enabled and publish a
// statistic when the kernel does not sign): whether the kernel signs, and
// the boot aggregate block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kernel_block.h"

namespace imacache {

// The kernel's "sign_enabled": true when it holds a nonzero number;
// nothing when the file is missing or holds no number.
std::optional<bool> kernel_signs();

struct BootAggregateBlock {
  std::vector<uint8_t> bytes;  // the file as read
  UniqueSignedBlock message;   // its unpacking, with a block of records
  std::array<uint8_t, 32> digest{};  // SHA-256 of `bytes`: what block 1's `hash` must be
};

// Kernel block 0, when it is a regular file below the readers' size limit
// that unpacks to a block with at least one record; else nothing, with
// the reason in `why`.
std::optional<BootAggregateBlock> read_boot_aggregate_block(std::string &why);

}  // namespace imacache
