// Debug trace: flags, buffers and the filtered log call.
//
// Handles are small ids into registries, never pointers, so a stale handle
// can at worst name nothing. Every change to the registries bumps an epoch;
// a call site's cache holds its decision tagged with the epoch it was made
// in, so a switched-off site returns after one comparison until the flags
// change.
#include "tolva/dt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/files.h"
#include "common/private_files.h"
#include "tolva/cerr.h"

namespace {

struct Flag {
  std::string name;
  bool on = false;
};

struct Buffer {
  std::string path;
  uint32_t max_size = 0;
  int fd = -1;
  ~Buffer() {
    if (fd >= 0) close(fd);
  }
};

std::mutex g_mutex;
std::map<uint64_t, Flag> g_flags;
std::map<uint64_t, std::unique_ptr<Buffer>> g_buffers;
uint64_t g_next_id = 1;
std::atomic<int32_t> g_epoch{1};

int32_t off_token() { return g_epoch.load(std::memory_order_relaxed) * 2; }
int32_t on_token() { return g_epoch.load(std::memory_order_relaxed) * 2 + 1; }
void bump_epoch() { g_epoch.fetch_add(1, std::memory_order_relaxed); }

std::set<std::string> read_switched_on() {
  std::set<std::string> names;
  std::ifstream in(TOLVA_DT_FLAGS_FILE);
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t\r");
    names.insert(line.substr(first, last - first + 1));
  }
  return names;
}

// Never through a link: one planted in the trace directory would have the
// trace written wherever it points.
int open_trace(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

// Moves a trace file that outgrew its size aside, once, whichever process
// notices first; the others follow the file by its path.
void rotate_if_full(Buffer &b) {
  struct stat mine {}, live {};
  if (b.max_size == 0 || fstat(b.fd, &mine) != 0) return;
  if (stat(b.path.c_str(), &live) == 0 && live.st_ino == mine.st_ino) {
    if (static_cast<uint64_t>(mine.st_size) <= b.max_size) return;
    rename(b.path.c_str(), (b.path + ".1").c_str());
  }
  int fd = open_trace(b.path);
  if (fd >= 0) {
    close(b.fd);
    b.fd = fd;
  }
}

}  // namespace

extern "C" uint32_t xos_dt_buffer_init(uint64_t *buffer, const char *name, uint32_t, uint32_t size) {
  if (buffer == nullptr || name == nullptr || !tolva::is_plain_relative_path(name)) return CERR_INVALID_ARGUMENT;
  if (int err = tolva::make_directories(TOLVA_DT_LOG_DIR, 0755); err != 0) return CERR_ERRNO(err);
  auto b = std::make_unique<Buffer>();
  b->path = std::string(TOLVA_DT_LOG_DIR "/") + name + ".trace";
  // Another user's directory would let that user replace the trace.
  const std::string dir = b->path.substr(0, b->path.rfind('/'));
  if (int err = tolva::check_private_directories(TOLVA_DT_LOG_DIR, dir); err != 0) return CERR_ERRNO(err);
  b->max_size = size;
  b->fd = open_trace(b->path);
  if (b->fd < 0) return CERR_ERRNO(errno);

  std::lock_guard<std::mutex> hold(g_mutex);
  const uint64_t id = g_next_id++;
  g_buffers.emplace(id, std::move(b));
  *buffer = id;
  bump_epoch();
  return CERR_OK;
}

extern "C" uint32_t xos_dt_buffer_close(uint64_t *buffer) {
  if (buffer == nullptr) return CERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_buffers.erase(*buffer) == 0) return CERR_NOT_FOUND;
  *buffer = 0;
  bump_epoch();
  return CERR_OK;
}

extern "C" uint32_t xos_dt_flag_init(uint64_t *flag, const char *name, uint64_t parent, uint32_t, uint32_t) {
  if (flag == nullptr || name == nullptr || *name == '\0') return CERR_INVALID_ARGUMENT;
  const std::set<std::string> switched_on = read_switched_on();

  std::lock_guard<std::mutex> hold(g_mutex);
  Flag f;
  f.name = name;
  f.on = switched_on.count("all") > 0 || switched_on.count(name) > 0;
  if (parent != 0) {
    auto p = g_flags.find(parent);
    if (p == g_flags.end()) return CERR_NOT_FOUND;
    f.on = f.on || p->second.on;  // a switched-on flag switches on its subtree
  }
  const uint64_t id = g_next_id++;
  g_flags.emplace(id, std::move(f));
  *flag = id;
  bump_epoch();
  return CERR_OK;
}

extern "C" uint32_t xos_dt_flag_destroy(uint64_t *flag) {
  if (flag == nullptr) return CERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_flags.erase(*flag) == 0) return CERR_NOT_FOUND;
  *flag = 0;
  bump_epoch();
  return CERR_OK;
}

extern "C" int _xos_dt_log_filter_adv(uint64_t flag, uint64_t buffer, int, int, int, int, int32_t *site_cache,
                                      const char *format, ...) {
  if (site_cache != nullptr && *site_cache == off_token()) return 0;
  if (flag == 0 || buffer == 0 || format == nullptr) return 0;  // not set up: decide again later

  std::lock_guard<std::mutex> hold(g_mutex);
  auto f = g_flags.find(flag);
  auto b = g_buffers.find(buffer);
  const bool on = f != g_flags.end() && b != g_buffers.end() && f->second.on;
  if (site_cache != nullptr) *site_cache = on ? on_token() : off_token();
  if (!on) return 0;

  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A line that cannot be made (memory ran out) is dropped: logging never
  // fails its caller.
  try {
    std::string body = text;
    while (!body.empty() && body.back() == '\n') body.pop_back();

    std::string line = tolva::timestamp_now();
    line += ' ';
    line += std::to_string(getpid());
    line += ' ';
    line += f->second.name;
    line += ' ';
    line += body;
    line += '\n';
    Buffer &out = *b->second;
    rotate_if_full(out);
    return tolva::append_line(out.fd, line) ? 1 : 0;
  } catch (const std::exception &) {
    return 0;
  }
}
