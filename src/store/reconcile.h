// The meta block brought back in line with the block files at the start of
// every drain run.
//
// The meta block is an index over the files. A process killed inside one
// of its write sections (counting a chunk, a validation's reset, a close)
// leaves counters that disagree with the headers on disk; the header of the
// write block, once its digest checks, is their authority. The check costs
// one header read when nothing disagrees.
#pragma once

namespace imacache {

// Sets the write position, the write block's table entry and the chain hash
// of the last counted chunk from the files where the meta block disagrees
// with them, makes a removed cache directory again (raising
// IMA_DISK_LOST_BLOCK for the write block that went with it), and recounts
// cache_size. The caller holds the cache write lock and no meta lock.
void reconcile_with_files();

}  // namespace imacache
