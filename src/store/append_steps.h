// The steps of at_ima_cache_add, each named after the step that heads its
// log lines. The caller holds the cache write lock and no meta lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "store/block_format.h"
#include "store/pending_append.h"
#include "store/unique_fd.h"

namespace imacache {

inline constexpr const char *kAddStep = "at_ima_cache_add";
inline constexpr const char *kLocateStep = "locate_block_to_append";
inline constexpr const char *kWriteStep = "write_chunk_to_cache";

// The block a chunk goes into: its descriptor, positioned at used_size, and
// the private copy of its header; the block's digest after the append when
// the open's check could compute it.
struct AppendTarget {
  UniqueFd fd;
  block_header header{};
  uint8_t block = 0;
  std::optional<PendingDigest> pending;
};

// What locate_block_to_append found.
enum class Located {
  append,       // `target` is ready for the chunk
  cached,       // the meta block counts the chunk already
  uncounted,    // `target`'s block holds the chunk as its last, the meta block
                // does not count it: the append that wrote it died first
  refused,      // not contiguous, or no block to write
};

// Decides whether the chunk starting at `start_event` continues the cache
// and opens the block to append `append` to (closing a full current block
// first).
Located locate_block_to_append(uint64_t start_event, const PendingAppend &append, AppendTarget &target);

// Writes `record` at the block's used_size and updates the header copy; a
// partly written record is zeroed again. `starts_block` tells whether the
// record is the block's first. False when the record is not on disk.
bool write_chunk_to_cache(AppendTarget &target, std::span<const uint8_t> record, uint64_t chunk_seq,
                          uint32_t dup_name_count, uint64_t start_event, bool &starts_block);

}  // namespace imacache
