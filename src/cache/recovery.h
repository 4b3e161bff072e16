// Where a new meta block takes its position from (the exported
// check_kernel_and_update_shm and recreate_shm_from_cache are in
// imacache/cache.h).
#pragma once

#include <cstdint>

#include "imacache/meta.h"

namespace imacache {

// The kernel's side of check_kernel_and_update_shm, with its lines: the
// first kernel block found at the probe points (1, 101, ...), or the next
// block the kernel will seal when it freed every sealed one; 20001 when
// neither tells.
uint32_t probe_kernel_position();

// False for probe_kernel_position's "neither tells".
bool kernel_gave_position(uint32_t n);

// The rest of check_kernel_and_update_shm: the write position from the
// probe's `n`, with its lines and the unexpected-blocks message.
void apply_kernel_position(ima_cache_meta **meta, uint32_t n);

}  // namespace imacache
