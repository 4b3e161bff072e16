// The node a whole boot runs on, inside the namespace sandbox: its settings
// and chip credential, the cache disk (a directory of a real disk mounted
// as "/harddisk:", its free space checked first), the simulated kernel, and
// the digest of every kernel block it published, in memory shared with the
// processes the harness forks, so each can check what it reads.
#pragma once

#include <cstdint>
#include <string>

#include "crypto.h"
#include "kernelsim.h"

namespace fullboot {

inline constexpr uint32_t kChunksPerBlock = 100;
inline constexpr uint32_t kCacheBlocks = 200;
inline constexpr uint32_t kKernelBlocks = kChunksPerBlock * kCacheBlocks;
inline constexpr uint32_t kEventsPerChunk = 1000;
inline constexpr const char *kDisk = "/harddisk:";

struct Settings {
  uint32_t cache_blocks = kCacheBlocks;  // full cache blocks the boot fills
  uint32_t round_blocks = 500;           // kernel blocks published before each cron drain
  std::string dir;                       // real disk directory for the cache; empty: the sandbox's own
  kernelsim::RecordShape records = kernelsim::RecordShape::compact;
  // bench/inspect_timing and the operator's tool it times, run once the
  // cache is full; empty: not run.
  std::string inspect_script;
  std::string inspect_tool;
};

class Node {
 public:
  explicit Node(const Settings &settings);
  ~Node();
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  // The kernel seals `count` more blocks; their digests are kept.
  void publish(uint32_t count);
  uint32_t published() const { return shared_->published; }
  // SHA-256 of kernel block `n`'s file as published (1 <= n <= published()).
  const kernelsim::Digest &digest(uint32_t n) const { return shared_->digests[n]; }
  uint64_t block_file_bytes() const { return block_file_bytes_; }

  // This boot's cache directory under the disk.
  std::string cache_dir() const;

 private:
  // What the processes forked from the harness see as it goes on.
  struct Published {
    uint32_t published;
    kernelsim::Digest digests[kKernelBlocks + 2];  // [0] unused
  };

  kernelsim::KernelSim kernel_;
  Published *shared_ = nullptr;
  uint64_t block_file_bytes_ = 0;  // of the last block published
};

// As after a reboot: the meta block's shared-memory object unlinked and
// the lock set removed.
void remove_meta_object();

// The meta block's position fields, read through a mapping of its own.
struct MetaView {
  bool present = false;
  uint8_t cur_write_block = 0;
  uint32_t last_recorded_block = 0;
  uint64_t last_recorded_event = 0;
};
MetaView read_meta();

// Clears a completed block's immutable attribute (where it could be set)
// and removes the tree below `root`.
void remove_tree(const std::string &root);

}  // namespace fullboot
