// The zq_write seam of the fault tables: the library's writes reach the
// test's definition, which forwards to the real one unless a fault is armed.
#pragma once

#include <cstddef>

namespace faulttest {

// The next zq_write moves only `partial` bytes, as a filling disk does, and
// the write after it fails with ENOSPC; then writes go through again.
void fill_disk_at_next_write(size_t partial);

}  // namespace faulttest
