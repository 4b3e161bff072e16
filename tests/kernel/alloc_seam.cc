// The kernel block buffer seam: this program's allocate_block_buffer takes
// the place of the library's and fails on request.
#include <cstdlib>

#include "kernel/kernel_block.h"
#include "kernel_test_support.h"

namespace {

int g_successes_left = -1;
int g_allocations = 0;

}  // namespace

namespace kerneltest {

void fail_block_allocation_after(int successes) { g_successes_left = successes; }
int block_allocations() { return g_allocations; }

}  // namespace kerneltest

namespace imacache {

uint8_t *allocate_block_buffer() {
  ++g_allocations;
  if (g_successes_left == 0) {
    g_successes_left = -1;
    return nullptr;
  }
  if (g_successes_left > 0) --g_successes_left;
  return static_cast<uint8_t *>(std::malloc(kBlockBufferSize));
}

}  // namespace imacache
