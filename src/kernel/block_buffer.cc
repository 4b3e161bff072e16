// The kernel block buffer's allocation, alone in its file: a test program
// that defines allocate_block_buffer itself replaces this one.
#include <cstdlib>

#include "kernel/kernel_block.h"

namespace imacache {

uint8_t *allocate_block_buffer() { return static_cast<uint8_t *>(std::malloc(kBlockBufferSize)); }

}  // namespace imacache
