// The state of one cache block as recorded in a meta snapshot and found on
// disk, and what the library's start-up validation would do about it: the
// operator's view, read-only. Nothing here changes a file, a meta field or a
// statistic, and nothing is raised or logged.
//
// No lock is taken here: callers pass a snapshot (readonly_meta.h).
#pragma once

#include <cstdint>
#include <string>

#include "imacache/meta.h"
#include "store/block_format.h"

namespace imacache {

enum class BlockState {
  unused,   // no file and nothing recorded
  written,  // the block being written (or not yet full)
  sealed,   // full, closed and made immutable
  missing,  // a block up to the write block whose file is gone
  corrupt,  // not a regular file, or its header or digest does not check out
  deleted,  // in the deleted-block list: readers pass it over
  stray,    // a file beyond the write block
};

const char *block_state_name(BlockState state);

// What start-up validation by a later process would do with the block.
enum class StartupAction {
  none,
  mark_deleted,   // a past block, damaged or gone: listed as deleted, passed over
  reset_to,       // the write block, damaged or gone: removed, its chunks drained again
  remove,         // a file beyond the write block: removed
  undetermined,   // its state cannot be told (header unreadable, not a file): left as it is
};

const char *startup_action_name(StartupAction action);

enum class DigestCheck { skip, check };

struct BlockReport {
  BlockState state = BlockState::unused;
  StartupAction startup = StartupAction::none;
  std::string path;
  bool header_read = false;
  block_header header{};
  uint64_t file_size = 0;  // bytes on disk (st_blocks), 0 without a file
  bool digest_checked = false;
  std::string reason;      // why corrupt, missing or stray
};

// The state of `block` in `meta` and on disk. With DigestCheck::skip the
// header is read but the block digest is not computed (a few microseconds
// a block, for status and tables).
BlockReport inspect_block(const ima_cache_meta &meta, uint8_t block, DigestCheck digest);

}  // namespace imacache
