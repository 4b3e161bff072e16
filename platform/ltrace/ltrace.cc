// Light trace: one append-only file per trace, one line per point.
#include "tolva/ltrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "common/files.h"
#include "common/private_files.h"
#include "tolva/cerr.h"

namespace {

// Guards g_traces and g_next_id; _lstrace holds it while appending, so two threads of this process
// never write to a trace at once and ltrace_close cannot release a descriptor in the middle of a
// write.
std::mutex g_mutex;
std::map<uint64_t, int> g_traces;  // handle -> descriptor
// Ids start at 1 and only grow, so 0 is never handed out and a closed handle never comes back.
uint64_t g_next_id = 1;

}  // namespace

// The flag, entry, size and option arguments are ignored. For the name "a/b", the parent directory
// is TOLVA_LTRACE_DIR "/a".
extern "C" uint32_t ltrace_init2(const char *name, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                 uint64_t *handle) {
  if (name == nullptr || handle == nullptr || !tolva::is_plain_relative_path(name)) return CERR_INVALID_ARGUMENT;
  const std::string path = std::string(TOLVA_LTRACE_DIR "/") + name;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Only this user's directories (nothing is made in another's), and never
  // a link to another file.
  if (int err = tolva::make_private_directories(TOLVA_LTRACE_DIR, dir, 0755); err != 0) return CERR_ERRNO(err);
  // O_APPEND sends each write to the end of the file, even when other processes append to it too;
  // O_NOFOLLOW refuses a symbolic link in place of the file. On failure nothing is registered.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return CERR_ERRNO(errno);

  std::lock_guard<std::mutex> hold(g_mutex);
  const uint64_t id = g_next_id++;
  g_traces.emplace(id, fd);
  *handle = id;
  return CERR_OK;
}

extern "C" void _lstrace(uint64_t handle, uint64_t code, ...) {
  // For the code 0x2020000002f, count is 2 and strings is 0x02, so argument 0 is read as an int,
  // argument 1 as a string, and the point number is 47.
  const unsigned count = static_cast<unsigned>((code >> 40) & 0xFF);
  const unsigned strings = static_cast<unsigned>((code >> 32) & 0xFF);
  va_list args;
  va_start(args, code);
  // A point that cannot be recorded (memory ran out) is dropped: tracing
  // never fails its caller.
  try {
    std::string line = tolva::timestamp_now() + ' ' + std::to_string(getpid()) + ' ' +
                       std::to_string(static_cast<uint32_t>(code));
    // The string mask has eight bits, so no more than eight arguments are read and a larger count
    // is cut to eight.
    for (unsigned i = 0; i < count && i < 8; ++i) {
      line += ' ';
      if (strings & (1u << i)) {
        const char *s = va_arg(args, const char *);
        line += s ? s : "(null)";
      } else {
        line += std::to_string(va_arg(args, int));
      }
    }
    line += '\n';
    std::lock_guard<std::mutex> hold(g_mutex);
    // For an unknown or closed handle, the line is built and then dropped.
    auto t = g_traces.find(handle);
    if (t != g_traces.end()) tolva::append_line(t->second, line);
  } catch (const std::exception &) {
  }
  va_end(args);
}

extern "C" uint32_t ltrace_close(uint64_t handle) {
  std::lock_guard<std::mutex> hold(g_mutex);
  auto t = g_traces.find(handle);
  // A second close of the same handle lands here; the result of close(2) itself is ignored.
  if (t == g_traces.end()) return CERR_NOT_FOUND;
  close(t->second);
  g_traces.erase(t);
  return CERR_OK;
}
