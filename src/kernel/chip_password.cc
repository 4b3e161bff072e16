#include "kernel/chip_password.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diag/log.h"
#include "store/unique_fd.h"

namespace imacache {
namespace {

// A secret is taken only from a file this user alone can reach: another
// owner could have chosen it, and anyone who can read it knows it.
bool private_to_this_user(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return true;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "read_chip_password",
             "%s is owned by uid %u with mode %03o, not this user's alone: refused", kChipPasswordSetting,
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 0777));
  return false;
}

}  // namespace

void wipe_secret(void *memory, size_t size) { explicit_bzero(memory, size); }

ChipPassword::~ChipPassword() { wipe_secret(text_.data(), text_.size()); }

bool read_chip_password(ChipPassword &password) {
  auto &text = password.storage();
  wipe_secret(text.data(), text.size());
  const UniqueFd file = open_fd(kChipPasswordSetting, O_RDONLY | O_NONBLOCK);
  if (!file.valid() || !private_to_this_user(file.get())) return false;

  // One byte more than the longest password and its newline tells an
  // oversized setting apart.
  char raw[kChipPasswordMax + 2] = {};
  size_t length = 0;
  bool read_error = false;
  while (length < sizeof raw) {
    const ssize_t n = read(file.get(), raw + length, sizeof raw - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_error = n < 0;
      break;
    }
    length += static_cast<size_t>(n);
  }
  if (length > 0 && raw[length - 1] == '\n') --length;

  const bool usable = !read_error && length > 0 && length <= kChipPasswordMax && memchr(raw, '\n', length) == nullptr &&
                      memchr(raw, '\0', length) == nullptr;
  if (usable) memcpy(text.data(), raw, length);
  wipe_secret(raw, sizeof raw);
  return usable;
}

}  // namespace imacache
