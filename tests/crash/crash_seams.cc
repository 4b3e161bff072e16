// The kill points as link seams: this program's write, posix_fallocate,
// ftruncate, ioctl, renameat2, remove, mkdir, semctl, semop, open and
// sysdb_item_set come before the real ones, so the library's calls reach
// them. Unarmed they forward; armed (in the victim) they count the calls of
// the watched kind and kill the process at the chosen one. ioctl also plays
// the kernel's control device, as imakernelsim_ioctl would, and checks each
// free request first (free_guard.h).
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "cache/meta_block.h"
#include "control.h"
#include "control_server.h"
#include "free_guard.h"
#include "kill_points.h"
#include "meta_sections.h"
#include "store/block_format.h"
#include "support/seam.h"
#include "tolva/sysdb.h"

namespace crash {
namespace {

// The victim's arming: the kill point, which call of that point's kind to die at, counting from 1,
// and a generator seeded from the plan for the undo choices. While `on` is false every seam
// forwards untouched.
struct Armed {
  bool on = false;
  KillPoint point = KillPoint::random;
  uint32_t occurrence = 0;
  uint32_t seen = 0;
  std::mt19937_64 rng;
};

Armed g_armed;
// Holds the meta block as the current write section found it, taken at the writer-take in semop
// and used to undo part of the section at the armed release.
MetaSection g_section;

// Everything after the last slash, or the whole string when there is none: "/x/blk_3" gives
// "blk_3".
std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

// Resolves a descriptor through its /proc/self/fd link. readlink does not NUL-terminate, so the
// string is built from its returned length; a failed or empty read gives "", which no block prefix
// matches.
std::string target_of(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Both tests look only at the file name's prefix, not at the directory it sits in.
bool is_cache_block(int fd) { return base_name(target_of(fd)).starts_with(imacache::kBlockPrefix); }
bool is_block_path(const char *path) { return path != nullptr && base_name(path).starts_with(imacache::kBlockPrefix); }

// The process kills itself with SIGKILL so that the harness sees the status of a killed process
// rather than an exit code.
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

// The order of the tests decides the kind: a header-sized write at offset 0 is a header even if
// all its bytes are zero; other all-zero buffers, an empty one included, count as zeros; anything
// else at or past the header is a record.
WriteKind write_kind(int fd, std::span<const uint8_t> bytes) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at == 0 && bytes.size() == imacache::BLOCK_HEADER_SIZE) return WriteKind::header;
  if (at == 0 && bytes.size() == imacache::kBlockHashSize) return WriteKind::digest;
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return WriteKind::zeros;
  if (at >= static_cast<off_t>(imacache::BLOCK_HEADER_SIZE)) return WriteKind::record;
  return WriteKind::other;
}

}  // namespace

// Arming resets the count, so each arming starts counting calls afresh.
void arm(KillPoint point, uint32_t occurrence, uint64_t seed) {
  g_armed = Armed{true, point, occurrence, 0, std::mt19937_64(seed)};
}

}  // namespace crash

using crash::KillPoint;

// Exported C symbols of these names come before libc's in lookup, and each seam fetches the next
// definition by name as `real`.
#define SEAM extern "C" __attribute__((visibility("default")))

// A record or zero-fill kill writes only the first half of the buffer, 2048 of 4096 bytes for
// example, to leave a torn write. A header or digest kill completes the write first, so the
// process dies between whole writes.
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

// Watched by the destination name; the kill after the rename comes whatever the rename returned.
SEAM int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) noexcept {
  static auto *real = imatest::real_function<int(int, const char *, int, const char *, unsigned int)>("renameat2");
  const bool watched = crash::g_armed.on && crash::is_block_path(to);
  if (watched && crash::reached(KillPoint::before_rename)) crash::die();
  const int rc = real(from_dir, from, to_dir, to, flags);
  if (watched && crash::reached(KillPoint::after_rename)) crash::die();
  return rc;
}

// The kill before the call leaves the block in place; the kill after it comes whatever remove
// returned.
SEAM int remove(const char *path) noexcept {
  static auto *real = imatest::real_function<int(const char *)>("remove");
  const bool watched = crash::g_armed.on && crash::is_block_path(path);
  if (watched && crash::reached(KillPoint::before_remove)) crash::die();
  const int rc = real(path);
  if (watched && crash::reached(KillPoint::after_remove)) crash::die();
  return rc;
}

// Dies after the directory call has run, whether or not it succeeded, once the path contains the
// cache directory part.
SEAM int mkdir(const char *path, mode_t mode) noexcept {
  static auto *real = imatest::real_function<int(const char *, mode_t)>("mkdir");
  const int rc = real(path, mode);
  if (crash::g_armed.on && std::string_view(path).find("/ima/ima_cache_") != std::string_view::npos &&
      crash::reached(KillPoint::build_directory)) {
    crash::die();
  }
  return rc;
}

// The fourth argument is read as unsigned long and passed on unchanged. The kill comes after
// SETVAL on semaphore 0 has taken effect.
SEAM int semctl(int id, int number, int command, ...) noexcept {
  static auto *real = imatest::real_function<int(int, int, int, ...)>("semctl");
  va_list args;
  va_start(args, command);
  const unsigned long arg = va_arg(args, unsigned long);
  va_end(args);
  const int rc = real(id, number, command, arg);
  if (crash::g_armed.on && command == SETVAL && number == 0 && crash::reached(KillPoint::build_lock_set)) crash::die();
  return rc;
}

// A meta write section runs from a writer-take to its write-release: the
// block as the section found it is kept, and at the armed release some of
// the section's writes are undone before the process dies.
SEAM int semop(int id, struct sembuf *ops, size_t count) noexcept {
  // Only two-operation calls made while a meta block is mapped are watched. A release decrements
  // semaphores 0 and 1; a take waits for 0 to be zero, then raises it.
  static auto *real = imatest::real_function<int(int, struct sembuf *, size_t)>("semop");
  const bool watching =
      crash::g_armed.on &&
      (crash::g_armed.point == KillPoint::meta_write || crash::g_armed.point == KillPoint::validate_meta) &&
      imacache::g_meta != nullptr && count == 2;
  const bool releasing =
      watching && ops[0].sem_num == 0 && ops[0].sem_op == -1 && ops[1].sem_num == 1 && ops[1].sem_op == -1;
  // Checked before the real call, so the process dies while it still holds the section.
  if (releasing && crash::reached(crash::g_armed.point)) {
    (void)crash::g_section.undo_some(*imacache::g_meta, crash::g_armed.rng);
    crash::die();
  }
  const int rc = real(id, ops, count);
  const bool taken =
      watching && rc == 0 && ops[0].sem_num == 0 && ops[0].sem_op == 0 && ops[1].sem_num == 0 && ops[1].sem_op == 1;
  // A section begins only once the take has succeeded.
  if (taken) crash::g_section.begin(*imacache::g_meta);
  return rc;
}

// The mode is read even when no O_CREAT was given. The kill comes after a read-only open of a
// block file has returned.
SEAM int open(const char *path, int flags, ...) {
  static auto *real = imatest::real_function<int(const char *, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  const int fd = real(path, flags, mode);
  if (crash::g_armed.on && (flags & O_ACCMODE) == O_RDONLY && crash::is_block_path(path) &&
      crash::reached(KillPoint::rebuild_read)) {
    crash::die();
  }
  return fd;
}

SEAM uint32_t sysdb_item_set(sysdb_handle_t h, const char *path, uint32_t type, const void *value, uint32_t length,
                             uint32_t flags) {
  static auto *real =
      imatest::real_function<uint32_t(sysdb_handle_t, const char *, uint32_t, const void *, uint32_t, uint32_t)>(
          "sysdb_item_set");
  // Every call counts, whatever its path or value, so the occurrence picks the nth publish of the
  // process.
  if (crash::g_armed.on && crash::reached(KillPoint::rebuild_publish)) crash::die();
  return real(h, path, type, value, length, flags);
}

SEAM int posix_fallocate(int fd, off_t offset, off_t len) {
  static auto *real = imatest::real_function<int(int, off_t, off_t)>("posix_fallocate");
  // Dies before any space is allocated to the block file.
  if (crash::g_armed.on && crash::is_cache_block(fd) && crash::reached(KillPoint::block_create)) crash::die();
  return real(fd, offset, len);
}

SEAM int ftruncate(int fd, off_t length) noexcept {
  static auto *real = imatest::real_function<int(int, off_t)>("ftruncate");
  // Sizing the meta block is handled apart: it truncates, then may die, and returns without
  // touching the block-file truncate counts.
  if (crash::g_armed.on && crash::g_armed.point == KillPoint::build_sizing &&
      crash::target_of(fd) == imacache::kMetaPath) {
    const int rc = real(fd, length);
    if (crash::reached(KillPoint::build_sizing)) crash::die();
    return rc;
  }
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
  // Free requests reach the guard whether or not the process is armed. The kernel simulator serves
  // them first, and the real ioctl runs only when it declines.
  if (request == kernelsim::kFreeRequest) {
    crash::check_free_request();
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
