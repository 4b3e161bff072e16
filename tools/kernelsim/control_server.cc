// The kernel's side of "/dev/tolva_ima_ctrl": the free-blocks request on a
// descriptor open on the control device removes the oldest 100 numbered
// block files of the simulator's block directory and is logged.
//
// Outcomes: 0 when served; -1 with EFAULT for a null argument, EINVAL for an
// argument other than (100, 1), EIO while the failure switch is on, or the
// errno of a block file that could not be removed. Every request is logged,
// failed ones too. Requests of several processes are served one at a time.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control.h"
#include "control_server.h"
#include "scoped_fd.h"

namespace {

using kernelsim::Fd;

struct DirClose {
  void operator()(DIR *dir) const { closedir(dir); }
};

bool is_control_device(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  return std::string(target, static_cast<size_t>(n)) == kernelsim::kControlDevice;
}

std::string read_small(const char *path) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) return text;
  char chunk[1024];
  ssize_t n = 0;
  while ((n = read(fd.get(), chunk, sizeof chunk)) > 0 && text.size() < 65536) text.append(chunk, static_cast<size_t>(n));
  return text;
}

// The block directory of the running simulation, from its state file.
std::string block_dir() {
  const std::string state = read_small(kernelsim::kStateFile);
  const std::string key = std::string(kernelsim::kStateBlockDirKey) + " ";
  for (size_t pos = 0; pos < state.size();) {
    size_t end = state.find('\n', pos);
    if (end == std::string::npos) end = state.size();
    if (state.compare(pos, key.size(), key) == 0) return state.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return kernelsim::kDefaultBlockDir;
}

// Numbers of the numbered (>= 1) block files present, oldest first.
std::vector<unsigned long> numbered_blocks(const std::string &dir) {
  std::vector<unsigned long> numbers;
  std::unique_ptr<DIR, DirClose> handle(opendir(dir.c_str()));
  if (!handle) return numbers;
  while (const dirent *entry = readdir(handle.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.size() > 9 || name[0] == '0' ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    numbers.push_back(std::stoul(name));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

void log_line(const std::string &line) {
  Fd fd(open(kernelsim::kFreeLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = write(fd.get(), text.data(), text.size());  // one write: lines never mix
}

int refuse(const std::string &request, int err) {
  log_line(request + " result=-1 error=" + strerrorname_np(err));
  errno = err;
  return -1;
}

int serve_free(const void *arg) {
  if (arg == nullptr) return refuse("free", EFAULT);
  uint32_t words[2];
  std::memcpy(words, arg, sizeof words);
  const std::string request = "free count=" + std::to_string(words[0]) + " flag=" + std::to_string(words[1]);

  mkdir(kernelsim::kStateDir, 0755);
  Fd lock(open((std::string(kernelsim::kStateDir) + "/free.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return refuse(request, errno);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return refuse(request, errno);
  }
  if (words[0] != kernelsim::kFreeCount || words[1] != kernelsim::kFreeFlag) return refuse(request, EINVAL);
  if (access(kernelsim::kFailFreeSwitch, F_OK) == 0) return refuse(request, EIO);
  if (access(kernelsim::kDeferFreeSwitch, F_OK) == 0) {
    log_line(request + " result=0 deferred");
    return 0;
  }

  const std::string dir = block_dir();
  std::vector<unsigned long> blocks = numbered_blocks(dir);
  if (blocks.size() > kernelsim::kFreeCount) blocks.resize(kernelsim::kFreeCount);
  for (unsigned long number : blocks) {
    const std::string path = dir + (dir.ends_with('/') ? "" : "/") + std::to_string(number);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return refuse(request, errno);
  }
  std::string line = request + " result=0 freed=" + std::to_string(blocks.size());
  if (!blocks.empty()) {
    line += " first=" + std::to_string(blocks.front()) + " last=" + std::to_string(blocks.back());
  }
  log_line(line);
  return 0;
}

}  // namespace

namespace kernelsim {

bool serve_control_request(int fd, unsigned long request, const void *arg, int &result) {
  if (request != kFreeRequest || !is_control_device(fd)) return false;
  result = serve_free(arg);
  return true;
}

}  // namespace kernelsim
