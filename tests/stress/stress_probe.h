// What the supervisor looks at in the meta block's shared memory and in
// the kernel simulator, without starting the library itself.
#pragma once

#include <cstdint>
#include <string>

namespace imastress {

// Empty when nobody holds or waits for either lock; else what is held.
std::string locks_not_at_rest();
// The meta block's last recorded chunk; 0 without a meta block.
uint64_t last_recorded_chunk();
// Kernel blocks the simulator freed on request so far.
uint64_t kernel_blocks_freed();

}  // namespace imastress
