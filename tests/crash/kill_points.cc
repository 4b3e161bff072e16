/*
 * Maps each kill point to its text name in one table, searched linearly in both directions. It
 * also tells the harness which process a point kills and whether the drain must close or create a
 * block to reach that point. zero_fill_writes gives the range from which a zero_fill occurrence is
 * drawn.
 */
#include "kill_points.h"

#include <array>

#include "store/block_format.h"

namespace crash {
namespace {

// One entry per enumerator, in declaration order, which is also the order point_names() exposes.
constexpr std::array kNames{
    PointName{KillPoint::record_write, "record_write"},
    PointName{KillPoint::after_header, "after_header"},
    PointName{KillPoint::after_digest, "after_digest"},
    PointName{KillPoint::block_create, "block_create"},
    PointName{KillPoint::zero_fill, "zero_fill"},
    PointName{KillPoint::before_rename, "before_rename"},
    PointName{KillPoint::after_rename, "after_rename"},
    PointName{KillPoint::before_truncate, "before_truncate"},
    PointName{KillPoint::after_truncate, "after_truncate"},
    PointName{KillPoint::before_immutable, "before_immutable"},
    PointName{KillPoint::after_immutable, "after_immutable"},
    PointName{KillPoint::before_free, "before_free"},
    PointName{KillPoint::after_free, "after_free"},
    PointName{KillPoint::meta_write, "meta_write"},
    PointName{KillPoint::random, "random"},
    PointName{KillPoint::build_sizing, "build_sizing"},
    PointName{KillPoint::build_lock_set, "build_lock_set"},
    PointName{KillPoint::build_directory, "build_directory"},
    PointName{KillPoint::rebuild_read, "rebuild_read"},
    PointName{KillPoint::rebuild_publish, "rebuild_publish"},
    PointName{KillPoint::before_remove, "before_remove"},
    PointName{KillPoint::after_remove, "after_remove"},
    PointName{KillPoint::validate_meta, "validate_meta"},
    PointName{KillPoint::agent_read, "agent_read"},
};

constexpr uint32_t kZeroPiece = 65536;  // the piece the library zero-fills with

}  // namespace

std::span<const PointName> point_names() { return kNames; }

std::string_view name_of(KillPoint point) {
  for (const PointName &p : kNames) {
    if (p.point == point) return p.name;
  }
  // Reached only by a value missing from the table, such as an integer cast to KillPoint.
  return "unknown";
}

std::optional<KillPoint> point_named(std::string_view name) {
  for (const PointName &p : kNames) {
    // Exact, case-sensitive match; unknown text gives nullopt.
    if (p.name == name) return p.point;
  }
  return std::nullopt;
}

Victim victim_of(KillPoint point) {
  switch (point) {
    case KillPoint::build_sizing:
    case KillPoint::build_lock_set:
    case KillPoint::build_directory:
    case KillPoint::rebuild_read:
    case KillPoint::rebuild_publish:
      return Victim::builder;
    case KillPoint::before_remove:
    case KillPoint::after_remove:
    case KillPoint::validate_meta:
      return Victim::validator;
    case KillPoint::agent_read:
      return Victim::agent;
    // Every point not listed, from record_write through random, belongs to the cron drain.
    default:
      return Victim::drain;
  }
}

bool needs_close(KillPoint point) {
  switch (point) {
    // The six points from before_truncate to after_free lie on the block-close path.
    case KillPoint::before_truncate:
    case KillPoint::after_truncate:
    case KillPoint::before_immutable:
    case KillPoint::after_immutable:
    case KillPoint::before_free:
    case KillPoint::after_free:
      return true;
    default:
      return false;
  }
}

bool needs_creation(KillPoint point) {
  // The four creation-path points, from block_create to after_rename.
  return point == KillPoint::block_create || point == KillPoint::zero_fill || point == KillPoint::before_rename ||
         point == KillPoint::after_rename;
}

// Rounds up: a file size that is an exact multiple of 65536 gives size / 65536 writes, and one
// byte more adds another write.
uint32_t zero_fill_writes() { return (imacache::CACHE_BLOCK_FILE_SIZE + kZeroPiece - 1) / kZeroPiece; }

}  // namespace crash
