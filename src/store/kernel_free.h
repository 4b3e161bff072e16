// Asking the kernel to free the kernel blocks a closed cache block holds.
//
// A request frees the kernel's oldest 100 numbered blocks and names none,
// so it is safe only while those are all in closed cache blocks, and only
// once: a kernel that has not acted on one request yet would free 100
// more for a second. Each request is therefore sent only when the oldest
// block the kernel holds is the first of a closed cache block (or older),
// and not again while the kernel still holds the block it held oldest at
// the last request it took; that block's number is kept in the cache
// directory, so the rule holds across the processes that drain.
#pragma once

#include <cstdint>

namespace imacache {

// Asks for the kernel blocks of closed cache block `block` (raising
// IMA_KERNEL_DRAIN_SUCCESS or _FAIL as the close does). Nothing is sent,
// and false returned, when the rule above forbids it. True when the kernel
// took the request. The caller holds the cache write lock.
bool free_kernel_blocks_of(uint8_t block);

}  // namespace imacache
