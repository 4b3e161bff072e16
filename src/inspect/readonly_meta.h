// Attaching to the meta block for inspection only: the shared-memory object
// opened read-only and mapped PROT_READ, its semaphore set used for nothing
// but the meta read lock. Nothing here starts the library, sets g_meta,
// creates, removes or changes anything, or raises a message.
//
// An existing object is used only when it is what the library itself
// leaves behind: a regular object owned by the effective user, giving group
// and others no access, exactly the meta block's size, with sound bounds;
// its semaphore set likewise owned and created by the effective user,
// owner-only, of four semaphores. Each check is made on the descriptor or
// the set actually used, never on a name looked up again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "imacache/meta.h"

namespace imacache {

enum class AttachStatus {
  attached,
  no_cache,       // no meta block object: no process has started the cache
  no_permission,  // the object exists but may not be read
  untrusted,      // another user's object or set, or one others may touch
  damaged,        // not the size or the bounds of a meta block, or no set
  being_built,    // its creator is still building it
  failed,         // a system call failed otherwise
};

class InspectedMeta {
 public:
  InspectedMeta(InspectedMeta &&other) noexcept;
  InspectedMeta &operator=(InspectedMeta &&) = delete;
  InspectedMeta(const InspectedMeta &) = delete;
  InspectedMeta &operator=(const InspectedMeta &) = delete;
  ~InspectedMeta();

  // A consistent copy of the whole block, taken under the meta read lock;
  // null when the copy breaks the bounds checked at the attach. Must not be
  // called with the meta lock held.
  std::unique_ptr<ima_cache_meta> snapshot() const;

 private:
  friend struct AttachResult attach_meta_readonly();
  InspectedMeta(int fd, const ima_cache_meta *map, int sem_id) : fd_(fd), map_(map), sem_id_(sem_id) {}

  int fd_;
  const ima_cache_meta *map_;
  int sem_id_;
};

struct AttachResult {
  AttachStatus status = AttachStatus::failed;
  std::string reason;  // for a person: what is wrong and with what
  std::optional<InspectedMeta> meta;
};

AttachResult attach_meta_readonly();

}  // namespace imacache
