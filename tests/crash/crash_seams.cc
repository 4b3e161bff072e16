// The kill points as link seams: this program's write, posix_fallocate,
// ftruncate and ioctl come before libc's, so the library's calls reach them.
// Unarmed they forward; armed (in the drain child) they count the calls on
// cache block files by kind and kill the process at the chosen one. ioctl
// also plays the kernel's control device, as imakernelsim_ioctl would.
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "control.h"
#include "control_server.h"
#include "kill_points.h"
#include "store/block_format.h"
#include "support/seam.h"

namespace crash {
namespace {

struct Armed {
  bool on = false;
  KillPoint point = KillPoint::random;
  uint32_t occurrence = 0;
  uint32_t seen = 0;
};

Armed g_armed;

bool is_cache_block(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view path(target, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with(imacache::kBlockPrefix);
}

[[noreturn]] void die() {
  kill(getpid(), SIGKILL);
  _exit(99);  // not reached
}

// True when this call of the watched kind is the one to die at.
bool reached(KillPoint point) {
  if (!g_armed.on || g_armed.point != point) return false;
  return ++g_armed.seen == g_armed.occurrence;
}

enum class WriteKind { header, digest, zeros, record, other };

WriteKind write_kind(int fd, std::span<const uint8_t> bytes) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at == 0 && bytes.size() == imacache::BLOCK_HEADER_SIZE) return WriteKind::header;
  if (at == 0 && bytes.size() == imacache::kBlockHashSize) return WriteKind::digest;
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return WriteKind::zeros;
  if (at >= static_cast<off_t>(imacache::BLOCK_HEADER_SIZE)) return WriteKind::record;
  return WriteKind::other;
}

}  // namespace

void arm(KillPoint point, uint32_t occurrence) { g_armed = Armed{true, point, occurrence, 0}; }

}  // namespace crash

using crash::KillPoint;

#define SEAM extern "C" __attribute__((visibility("default")))

SEAM ssize_t write(int fd, const void *buf, size_t count) {
  static auto *real = imatest::real_function<ssize_t(int, const void *, size_t)>("write");
  if (!crash::g_armed.on || !crash::is_cache_block(fd)) return real(fd, buf, count);
  const std::span<const uint8_t> bytes(static_cast<const uint8_t *>(buf), count);
  switch (crash::write_kind(fd, bytes)) {
    case crash::WriteKind::record:
      if (crash::reached(KillPoint::record_write)) {
        (void)real(fd, buf, count / 2);
        crash::die();
      }
      break;
    case crash::WriteKind::zeros:
      if (crash::reached(KillPoint::zero_fill)) {
        (void)real(fd, buf, count / 2);
        crash::die();
      }
      break;
    case crash::WriteKind::header: {
      const ssize_t n = real(fd, buf, count);
      if (crash::reached(KillPoint::after_header)) crash::die();
      return n;
    }
    case crash::WriteKind::digest: {
      const ssize_t n = real(fd, buf, count);
      if (crash::reached(KillPoint::after_digest)) crash::die();
      return n;
    }
    case crash::WriteKind::other:
      break;
  }
  return real(fd, buf, count);
}

SEAM int posix_fallocate(int fd, off_t offset, off_t len) {
  static auto *real = imatest::real_function<int(int, off_t, off_t)>("posix_fallocate");
  if (crash::g_armed.on && crash::is_cache_block(fd) && crash::reached(KillPoint::block_create)) crash::die();
  return real(fd, offset, len);
}

SEAM int ftruncate(int fd, off_t length) noexcept {
  static auto *real = imatest::real_function<int(int, off_t)>("ftruncate");
  const bool watched = crash::g_armed.on && crash::is_cache_block(fd);
  if (watched && crash::reached(KillPoint::before_truncate)) crash::die();
  const int rc = real(fd, length);
  if (watched && crash::reached(KillPoint::after_truncate)) crash::die();
  return rc;
}

SEAM int ioctl(int fd, unsigned long request, ...) noexcept {
  static auto *real = imatest::real_function<int(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if (request == kernelsim::kFreeRequest) {
    if (crash::reached(KillPoint::before_free)) crash::die();
    int served = 0;
    if (!kernelsim::serve_control_request(fd, request, arg, served)) served = real(fd, request, arg);
    if (crash::reached(KillPoint::after_free)) crash::die();
    return served;
  }
  // Only the seal counts: removing a block clears the attribute the same way.
  const bool sealing = request == FS_IOC_SETFLAGS && arg != nullptr && crash::g_armed.on &&
                       (*static_cast<const int *>(arg) & FS_IMMUTABLE_FL) != 0 && crash::is_cache_block(fd);
  if (sealing && crash::reached(KillPoint::before_immutable)) crash::die();
  const int rc = real(fd, request, arg);
  if (sealing && crash::reached(KillPoint::after_immutable)) crash::die();
  return rc;
}
