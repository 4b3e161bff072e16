/*
 * Intercepts zq_write to inject two faults that tests arm beforehand: one failed write of a
 * block's closing header, and a kill partway through a zero fill. Each fires once, clearing its
 * flag or finishing its countdown, and every other write goes to the real function.
 */
#include "write_seam.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/block_format.h"
#include "support/seam.h"
#include "tolva/zq.h"

namespace {

bool g_fail_close = false;
uint32_t g_kill_in = 0;

// A write counts as a close only when it is a whole header at file offset 0, its version matches
// and its end_time is set.
bool closing_header(int fd, const void *buf, size_t count) {
  if (count != imacache::BLOCK_HEADER_SIZE || lseek(fd, 0, SEEK_CUR) != 0) return false;
  imacache::block_header header;
  std::memcpy(&header, buf, sizeof header);
  return header.version == imacache::CACHE_BLOCK_VERSION && header.end_time != 0;
}

bool zeros(const void *buf, size_t count) {
  const auto *bytes = static_cast<const uint8_t *>(buf);
  return count > 0 && std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

}  // namespace

namespace interrupted {

void fail_closing_header_write() { g_fail_close = true; }
void kill_at_zero_write(uint32_t n) { g_kill_in = n; }

}  // namespace interrupted

extern "C" ssize_t zq_write(int fd, const void *buf, size_t count) {
  static auto *real = imatest::real_function<ssize_t(int, const void *, size_t)>("zq_write");
  if (g_fail_close && closing_header(fd, buf, count)) {
    g_fail_close = false;
    errno = EIO;
    return -1;
  }
  // The countdown moves only on writes made entirely of zeros.
  if (g_kill_in != 0 && zeros(buf, count) && --g_kill_in == 0) {
    (void)real(fd, buf, count / 2);
    kill(getpid(), SIGKILL);
  }
  return real(fd, buf, count);
}
