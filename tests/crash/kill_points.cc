#include "kill_points.h"

#include <array>

#include "store/block_format.h"

namespace crash {
namespace {

constexpr std::array kNames{
    PointName{KillPoint::record_write, "record_write"},
    PointName{KillPoint::after_header, "after_header"},
    PointName{KillPoint::after_digest, "after_digest"},
    PointName{KillPoint::block_create, "block_create"},
    PointName{KillPoint::zero_fill, "zero_fill"},
    PointName{KillPoint::before_truncate, "before_truncate"},
    PointName{KillPoint::after_truncate, "after_truncate"},
    PointName{KillPoint::before_immutable, "before_immutable"},
    PointName{KillPoint::after_immutable, "after_immutable"},
    PointName{KillPoint::before_free, "before_free"},
    PointName{KillPoint::after_free, "after_free"},
    PointName{KillPoint::random, "random"},
};

constexpr uint32_t kZeroPiece = 4096;  // the piece the library zero-fills with

}  // namespace

std::span<const PointName> point_names() { return kNames; }

std::string_view name_of(KillPoint point) {
  for (const PointName &p : kNames) {
    if (p.point == point) return p.name;
  }
  return "unknown";
}

std::optional<KillPoint> point_named(std::string_view name) {
  for (const PointName &p : kNames) {
    if (p.name == name) return p.point;
  }
  return std::nullopt;
}

bool needs_close(KillPoint point) {
  switch (point) {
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

bool needs_creation(KillPoint point) { return point == KillPoint::block_create || point == KillPoint::zero_fill; }

uint32_t zero_fill_writes() { return imacache::CACHE_BLOCK_FILE_SIZE / kZeroPiece; }

}  // namespace crash
