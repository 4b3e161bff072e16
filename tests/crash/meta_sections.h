// A meta write section cut short. The harness cannot stop a process between
// two stores to shared memory, so it stops it at the section's release with
// the section's effect partly undone: a seeded choice of the fields the
// section changed go back to what they were when the section began, as if
// the process had died before writing them. (Any subset, not only the
// prefixes a real kill leaves: a stronger test.)
#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "imacache/meta.h"

namespace crash {

class MetaSection {
 public:
  // The block as the section finds it.
  void begin(const ima_cache_meta &meta);
  // Undoes a seeded choice of what the section changed since begin().
  // The number of fields the section changed.
  size_t undo_some(ima_cache_meta &meta, std::mt19937_64 &rng) const;

 private:
  std::unique_ptr<ima_cache_meta> before_;
};

}  // namespace crash
