// Running the operator's tool from a test, and a node for it: a kernel
// simulator that publishes blocks, the node's settings, and the cron drain
// by the tool itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernelsim.h"
#include "support/kernel_blocks.h"

namespace tooltest {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `args`; its standard output goes to `out_path` when
// one is given (a binary list), else into the result.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &out_path = {});

std::vector<std::string> lines(const std::string &text);

// The node's settings and a booted kernel simulator (signing unless
// `sign` is false) that has published `blocks` numbered blocks.
kernelsim::KernelSim make_node(uint32_t blocks, bool sign = true, bool small_records = false, uint64_t seed = 5);

// The cache directory the meta block names (read from its object).
std::string cache_dir();

// A cache block file edited as bytes: its records, taken out or put in
// with the header's used_size and event_count kept in step and the digest
// fixed up, so that only the deeper checks can see the change.
class BlockEdit {
 public:
  explicit BlockEdit(std::string path);
  size_t records() const { return offsets_.size(); }
  imatest::Bytes record(size_t index) const;  // the encoded IMACacheChunk
  void remove(size_t index);
  void replace(size_t index, const imatest::Bytes &encoded);
  void save() const;  // writes the file and fixes its digest

 private:
  void scan();
  std::string path_;
  imatest::Bytes bytes_;
  std::vector<uint32_t> offsets_;
};

// The encoded chunk with `data` as its block_data, and `start_event` in
// place of its own when given.
imatest::Bytes chunk_with_data(const imatest::Bytes &encoded, const imatest::Bytes &data, int64_t start_event = 0);

// The chunk's block_data as it stands.
imatest::Bytes block_data_of(const imatest::Bytes &encoded);

// Decodes an encoded chunk, lets `edit` change its signed block's message,
// and encodes it again.
imatest::Bytes edit_chunk(const imatest::Bytes &encoded, void (*edit)(TolvaIma__ImaSignedBlock &));

}  // namespace tooltest
