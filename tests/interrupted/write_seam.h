// zq_write as a seam: a close's header write that fails, and a kill in the
// zero fill of a new block.
#pragma once

#include <cstdint>

namespace interrupted {

// The next write of a whole header with its end_time set (a close) fails
// with EIO, writing nothing.
void fail_closing_header_write();
// The `n`th write of zeros to a cache block file from now kills the process.
void kill_at_zero_write(uint32_t n);

}  // namespace interrupted
