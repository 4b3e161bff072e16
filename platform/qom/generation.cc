// The chip's reset counter. A login remembers the counter; a reset bumps it,
// so logins made before the reset are recognised as expired in every process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "common/files.h"
#include "qom/chip_store.h"
#include "tolva/qom_sim.h"

namespace tolva::qom {
namespace {

constexpr size_t kFileLimit = 64;

std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

}  // namespace

std::optional<uint64_t> read_generation() {
  std::string text;
  const int err = read_file_limited(QOM_SIM_GENERATION_FILE, kFileLimit, text);
  if (err == ENOENT) return 0;  // never reset
  if (err != 0) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  uint64_t value = 0;
  const char *end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

uint32_t bump_generation() {
  const std::string path = QOM_SIM_GENERATION_FILE;
  if (make_directories(directory_of(path), 0755) != 0) return QOM_STATUS_DEVICE_ERROR;
  // Two resets at once must both count: hold a lock around read and write.
  const std::string lock_path = path + ".lock";
  ScopedFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return QOM_STATUS_DEVICE_ERROR;
  int rc = 0;
  while ((rc = flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return QOM_STATUS_DEVICE_ERROR;
  const std::optional<uint64_t> now = read_generation();
  if (!now || write_file_atomically(path, std::to_string(*now + 1) + "\n", 0644) != 0) {
    return QOM_STATUS_DEVICE_ERROR;
  }
  return QOM_STATUS_OK;  // closing the descriptor releases the lock
}

}  // namespace tolva::qom
