// Read-only inspection of the cache for operator tools: a consistent copy of
// the meta block and the state of one cache block file. Nothing here
// changes a file, a meta field or a statistic, and nothing is raised.
//
// None of these may be called with the meta lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imacache/meta.h"
#include "store/block_format.h"

namespace imacache {

// A copy of the mapped meta block taken under the meta read lock; null when
// the library has not mapped it (at_ima_cache_lib_init not yet done).
std::unique_ptr<ima_cache_meta> copy_meta_block();

enum class BlockState {
  unused,   // no file and nothing recorded
  written,  // the block being written (or not yet full)
  sealed,   // full, closed and made immutable
  missing,  // the meta block counts events but the file is gone
  corrupt,  // the header does not read, has another version, or its digest fails
  deleted,  // in the deleted-block list
};

const char *block_state_name(BlockState state);

struct BlockReport {
  BlockState state = BlockState::unused;
  std::string path;
  bool header_read = false;
  block_header header{};
  uint64_t file_size = 0;      // bytes on disk (st_blocks), 0 without a file
  bool digest_checked = false;
  std::string reason;          // why corrupt or missing
};

// The state of block `block` as recorded in `meta` (a copy) and on disk.
// With `check_digest` false the block digest is not computed (a block that
// another process may be appending to right now).
BlockReport inspect_block(const ima_cache_meta &meta, uint8_t block, bool check_digest);

}  // namespace imacache
