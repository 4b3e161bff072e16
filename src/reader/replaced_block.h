// A cursor whose block file was replaced under it.
//
// Validation removes a damaged write block, and the drain makes the block
// again and fills it anew from the kernel. A cursor that read part of the
// old file still has it open (removed, it reads on, but grows no more), so
// at its end it looks whether the block's path names another file now, and
// finds its place there: behind as many records as it read in the old one,
// once the new file has them (the same kernel blocks, in the same order).
// Until then it stays where it is, so no chunk comes twice or not at all.
#pragma once

#include <cstdint>

namespace imacache {

// When the file of block `block` is not the one `fd` has open and holds at
// least the records before `position` in it: `fd` replaced by a descriptor
// of the new file positioned behind them (the old one closed), true. False,
// and the cursor untouched, otherwise. No lock may be held.
bool follow_replaced_block(uint8_t block, uint32_t position, int32_t &fd);

}  // namespace imacache
