// C11 Annex K strncpy_s. A broken constraint is reported by the result
// (EINVAL for a null or overlapping argument, ERANGE for a size) and leaves
// an empty string in a usable destination; no constraint handler is called.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tolva/zq.h"

namespace {

bool overlaps(const void *a, size_t a_len, const void *b, size_t b_len) {
  const auto a0 = reinterpret_cast<uintptr_t>(a);
  const auto b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + b_len && b0 < a0 + a_len;
}

}  // namespace

extern "C" errno_t strncpy_s(char *dest, rsize_t destsz, const char *src, rsize_t count) {
  if (dest == nullptr) return EINVAL;
  if (destsz == 0 || destsz > RSIZE_MAX) return ERANGE;
  auto broken = [dest](errno_t err) {
    dest[0] = '\0';
    return err;
  };
  if (src == nullptr) return broken(EINVAL);
  if (count > RSIZE_MAX) return broken(ERANGE);

  // Never look at more of `src` than could be copied or than fits.
  const size_t limit = count < destsz ? count : destsz;
  const size_t len = strnlen(src, limit);
  if (len == destsz) return broken(ERANGE);
  const size_t read = len < limit ? len + 1 : len;
  if (overlaps(dest, len + 1, src, read)) return broken(EINVAL);

  std::memcpy(dest, src, len);
  dest[len] = '\0';
  return 0;
}
