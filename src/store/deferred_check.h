// A block's digest check on open that runs on a second thread while the
// caller goes on reading the block. Everything the check shows (lines,
// messages, the walk over all blocks when it fails) comes from resolve(),
// which the caller runs before anything of its own that depends on the
// block being valid becomes visible: the order of effects stays that of
// a check done at the open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <thread>

#include "store/block_digest.h"
#include "store/block_format.h"

namespace imacache {

class DeferredCheck {
 public:
  DeferredCheck() = default;
  ~DeferredCheck() = default;  // a digest still running is joined, its result dropped
  DeferredCheck(const DeferredCheck &) = delete;
  DeferredCheck &operator=(const DeferredCheck &) = delete;

  bool pending() const { return worker_.has_value(); }

  // Waits for the digest and finishes the check as open_cache_block does.
  // True when the block is valid (or nothing was pending). Otherwise the
  // check's lines and messages, then "Found invalid block", `fd` closed
  // (set to -1), then validate_all_blocks: the block must not be read on.
  bool resolve(int32_t &fd);

  // Starts the digest of `path` for the check of `header`; false when no
  // thread could be had (the caller checks on its own thread).
  bool start(uint8_t block, const char *path, const block_header &header);

 private:
  uint8_t block_ = 0;
  std::array<char, kPathSize> path_{};
  block_header header_{};
  FileDigest result_;
  std::optional<std::jthread> worker_;
};

// open_cache_block(block, open_flags, 0), except that the digest part of
// the check of an existing block is left to `check` when it can run on a
// second thread: the descriptor comes back at once, and check.resolve()
// must run before the block's contents count.
int open_cache_block_deferred(int block, int open_flags, DeferredCheck &check);

}  // namespace imacache
