/*
 * Replaces zq_write and the chunk encoder with wrappers that forward to the real functions, except
 * when a test has armed a one-shot fault. Arming goes through fail_write, fail_encode,
 * claim_larger_encoding and count_encodings. Each of these overwrites the shared state in g_write
 * or g_encode, and the wrappers then read it and disarm it. Each arming call clears the write
 * counter or the recorded capacities it owns.
 */
#include "store_seams.h"

#include <algorithm>
#include <cstring>

#include "support/seam.h"
#include "tolva/chunk_codec.h"
#include "tolva/zq.h"

namespace storetest {
namespace {

// State of an armed write fault: armed stays true until the matching write fires, skip counts down
// on matching writes only, and fail_next makes the call after a partial write fail.
struct WriteFault {
  bool armed = false;
  size_t count = 0;
  int skip = 0;
  size_t partial = 0;
  int err = ENOSPC;
  bool fail_next = false;  // the retry after a partial write
  int seen = 0;
};
WriteFault g_write;

enum class EncodeMode { real, fail, claim_larger };
// One-shot encoder fault; every call appends its capacity to capacities, whatever the mode.
struct EncodeFault {
  EncodeMode mode = EncodeMode::real;
  int value = 0;
  std::vector<size_t> capacities;
};
EncodeFault g_encode;

}  // namespace

void fail_write(size_t count, int skip, size_t partial, int err) {
  g_write = WriteFault{true, count, skip, partial, err, false, 0};
}

int writes_seen() { return g_write.seen; }

void fail_encode(int result) { g_encode = EncodeFault{EncodeMode::fail, result, {}}; }
void claim_larger_encoding(int extra) { g_encode = EncodeFault{EncodeMode::claim_larger, extra, {}}; }
void count_encodings() { g_encode = EncodeFault{}; }
const std::vector<size_t> &encode_capacities() { return g_encode.capacities; }

}  // namespace storetest

using storetest::g_encode;
using storetest::g_write;

extern "C" ssize_t zq_write(int fd, const void *buf, size_t count) {
  // The static is initialised on the first call only, so the real function is resolved once.
  static auto *real = imatest::real_function<ssize_t(int, const void *, size_t)>("zq_write");
  ++g_write.seen;
  if (g_write.fail_next) {
    g_write.fail_next = false;
    errno = g_write.err;
    return -1;
  }
  // skip is decremented only when armed and count match, thanks to short-circuiting; with skip 2,
  // the third matching write is the one that fires.
  if (g_write.armed && (g_write.count == 0 || g_write.count == count) && g_write.skip-- == 0) {
    g_write.armed = false;
    if (g_write.partial == 0) {
      errno = g_write.err;
      return -1;
    }
    g_write.fail_next = true;
    // A partial write succeeds with at most partial bytes and arms fail_next, so the caller's next
    // write, whatever its size, fails with err.
    return real(fd, buf, std::min(g_write.partial, count));
  }
  return real(fd, buf, count);
}

extern "C" int tidl_IMACacheChunk_encode_ext(const IMACacheChunk *record, void *buffer, size_t capacity,
                                             tidl_alloc_fn alloc, tidl_free_fn release, uint32_t flags) {
  static auto *real = imatest::real_function<int(const IMACacheChunk *, void *, size_t, tidl_alloc_fn,
                                                 tidl_free_fn, uint32_t)>("tidl_IMACacheChunk_encode_ext");
  g_encode.capacities.push_back(capacity);
  switch (g_encode.mode) {
    case storetest::EncodeMode::fail:
      g_encode.mode = storetest::EncodeMode::real;
      return g_encode.value;
    case storetest::EncodeMode::claim_larger:
      g_encode.mode = storetest::EncodeMode::real;
      // For example, capacity 100 with extra 8 returns 108, a size larger than the buffer handed
      // in.
      return static_cast<int>(capacity) + g_encode.value;
    case storetest::EncodeMode::real:
      break;
  }
  return real(record, buffer, capacity, alloc, release, flags);
}
