// The write position as the block files of this boot's cache directory give
// it, for a start-up whose kernel no longer tells: every sealed kernel
// block freed and block -1 unusable, the kernel past the last block a cache
// can hold, or simply a meta block that was removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace imacache {

struct FilesPosition {
  uint8_t write_block = 0;  // the block after the highest closed one (199 stays)
  uint32_t last_chunk = 0;  // the last chunk recorded: the closed blocks', and the write block's behind them
};

// The position of the highest closed block file (full, with its end_time)
// in `dir`, and of the chunks the write block behind it holds; nothing when
// no block file there is closed. Reads headers only (the rebuild checks the
// digests).
std::optional<FilesPosition> position_from_files(const std::string &dir);

}  // namespace imacache
