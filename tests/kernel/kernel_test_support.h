// What the kernel-side tests share: kernel block files made to measure, a
// chunk record that shows whether a reader touched it, and a process that
// has lost root's right to read any file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "block_codec.h"
#include "tolva/chunk_codec.h"

namespace kerneltest {

using Bytes = std::vector<uint8_t>;

std::string block_path(int64_t number);
void write_block(int64_t number, const Bytes &bytes);
Bytes block_file(int64_t number);

// A block of `count` records from event `first` on (seqno absent when
// `with_seqno` is false), packed as a kernel writes it, unsigned.
Bytes make_block(int32_t number, uint32_t first, uint32_t count, bool with_seqno = true);

// A chunk record filled with a pattern: untouched() tells whether a reader
// left it exactly so.
struct SentinelChunk {
  SentinelChunk();
  bool untouched() const;
  IMACacheChunk chunk{};
};

// Frees what a successful reader stored in `chunk`.
void release(IMACacheChunk &chunk);

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this process's
// effective set, so a file of mode 000 stops opening. For forked children.
bool drop_file_access_override();

// A node named "lc1" whose statistics database is available.
void make_node_with_database();
// The statistic stored under the node at `path` ("c_time", ...).
std::optional<uint32_t> stored_u32(const std::string &path);
std::optional<std::string> stored_text(const std::string &path);

// The seam on the kernel block buffer (alloc_seam.cc): the allocation after
// the next `successes` fails, once. A negative value never fails.
void fail_block_allocation_after(int successes);
int block_allocations();

}  // namespace kerneltest
