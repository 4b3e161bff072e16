// The moments at which the crash harness kills a process. Every named point
// is a link seam of the harness program (crash_seams.cc): the library's own
// calls of write, posix_fallocate, ftruncate, ioctl, renameat2, remove,
// mkdir, semctl, semop, open and sysdb_item_set reach it; it counts those of
// the watched kind and raises SIGKILL at the armed occurrence. `random` and
// `agent_read` are kills from the parent after a seeded delay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace crash {

enum class KillPoint {
  // The cron drain.
  record_write,      // half of a chunk record written
  after_header,      // a header written, its digest not yet
  after_digest,      // header and digest written, the meta block not yet counted
  block_create,      // a new block file created, nothing reserved or written
  zero_fill,         // partway through a new block's zero fill
  before_rename,     // a new block whole under its temporary name
  after_rename,      // a new block in place, not yet counted
  before_truncate,   // a full block about to be cut to its used size
  after_truncate,
  before_immutable,  // the closed block about to be sealed
  after_immutable,
  before_free,       // the kernel's free request about to go out
  after_free,
  meta_write,        // inside a meta write section: some of its field writes done
  random,
  // The process that builds the meta block after every process stopped.
  build_sizing,      // the object sized, nothing written
  build_lock_set,    // the semaphore set made
  build_directory,   // this boot's directory made (a fresh boot)
  rebuild_read,      // the rebuild reading the block files
  rebuild_publish,   // the rebuild publishing the statistics
  // A later process validating after a drain left its write block damaged.
  before_remove,     // the damaged write block about to be removed
  after_remove,      // removed
  validate_meta,     // inside the walk's meta write section: some of its field writes done
  // An agent reading, killed at a seeded moment.
  agent_read,
};

// Which process a point kills.
enum class Victim { drain, builder, validator, agent };

struct PointName {
  KillPoint point;
  std::string_view name;
};

std::span<const PointName> point_names();
std::string_view name_of(KillPoint point);
std::optional<KillPoint> point_named(std::string_view name);
Victim victim_of(KillPoint point);

// True for the points that only a block close passes, and those that only a
// block creation passes: the harness publishes so that the drain gets there.
bool needs_close(KillPoint point);
bool needs_creation(KillPoint point);

// Arms the seams of this process: SIGKILL at the `occurrence`th call (from 1)
// of the kind `point` watches. Only the victim arms them; `seed` picks which
// writes of a meta write section are undone.
void arm(KillPoint point, uint32_t occurrence, uint64_t seed = 0);

// Zero-fill writes of one block: the range a zero_fill occurrence is drawn from.
uint32_t zero_fill_writes();

}  // namespace crash
