// The node the crash harness runs on, inside the namespace sandbox: the
// kernel simulator that publishes, what it published (the digest of every
// block file, kept after the kernel frees the file), and the ways a run
// ends: a process that died, or the meta block and lock set gone as after
// a reboot, or a whole new node for the next round.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto.h"
#include "kernelsim.h"

namespace crash {

class World {
 public:
  World();  // the node's settings and credentials; no round started yet

  // A fresh node: no cache, no meta block, lock set or statistics; the
  // kernel booted anew (its creation time tells the rounds apart).
  void new_round(uint32_t round);

  // The kernel seals `count` more blocks; their digests are kept.
  void publish(uint32_t count);
  uint32_t published() const { return static_cast<uint32_t>(digests_.size()) - 1; }
  // SHA-256 of numbered block `n`'s file as the kernel published it.
  const kernelsim::Digest &digest(uint32_t n) const { return digests_.at(n); }

  // As after a reboot: the shared-memory object unlinked, the lock set removed.
  static void remove_meta_object();

 private:
  kernelsim::KernelSim kernel_;
  std::vector<kernelsim::Digest> digests_;  // [0] unused
};

// Values of the lock set's semaphores and their waiters, all zero at rest;
// empty when there is no set.
std::vector<int> lock_state();

}  // namespace crash
