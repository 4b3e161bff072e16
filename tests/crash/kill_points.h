// The moments at which the crash harness kills the drain. Every named point
// is a link seam of the harness program (crash_seams.cc): the library's own
// calls of write, posix_fallocate, ftruncate and ioctl reach it, it counts
// those on cache block files per kind and raises SIGKILL at the armed
// occurrence. `random` is a kill from the parent after a seeded delay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace crash {

enum class KillPoint {
  record_write,      // half of a chunk record written
  after_header,      // a header written, its digest not yet
  after_digest,      // header and digest written, the meta block not yet counted
  block_create,      // a new block file created, nothing reserved or written
  zero_fill,         // partway through a new block's zero fill
  before_truncate,   // a full block about to be cut to its used size
  after_truncate,
  before_immutable,  // the closed block about to be sealed
  after_immutable,
  before_free,       // the kernel's free request about to go out
  after_free,
  random,
};

struct PointName {
  KillPoint point;
  std::string_view name;
};

std::span<const PointName> point_names();
std::string_view name_of(KillPoint point);
std::optional<KillPoint> point_named(std::string_view name);

// True for the points that only a block close passes, and those that only a
// block creation passes: the harness publishes so that the drain gets there.
bool needs_close(KillPoint point);
bool needs_creation(KillPoint point);

// Arms the seams of this process: SIGKILL at the `occurrence`th call (from 1)
// of the kind `point` watches. Only the drain child arms them.
void arm(KillPoint point, uint32_t occurrence);

// Zero-fill writes of one block: the range a zero_fill occurrence is drawn from.
uint32_t zero_fill_writes();

}  // namespace crash
