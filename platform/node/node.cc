// Node information from the settings files, with the host name as the
// node name's default.
#include "tolva/node.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tolva/cerr.h"

namespace {

constexpr const char *kNodeNameFile = TOLVA_NODE_SETTINGS_DIR "/node_name";
constexpr const char *kNodeTypeFile = TOLVA_NODE_SETTINGS_DIR "/node_type";
constexpr const char *kVirtMethodFile = TOLVA_NODE_SETTINGS_DIR "/virt_method";

// A file that exists but cannot be read yields status only; a missing file yields neither status
// nor value.
struct Setting {
  uint32_t status = CERR_OK;      // nonzero when the file exists but cannot be read
  std::optional<std::string> value;  // absent when the file is missing or its first line empty
};

struct CloseFile {
  void operator()(FILE *f) const { std::fclose(f); }
};
struct FreeLine {
  void operator()(char *p) const { std::free(p); }
};

Setting read_setting(const char *path) {
  Setting out;
  // The "e" mode adds close-on-exec. Only the first line is ever read.
  std::unique_ptr<FILE, CloseFile> file(std::fopen(path, "re"));
  if (!file) {
    if (errno != ENOENT) out.status = CERR_ERRNO(errno);
    return out;
  }
  char *raw = nullptr;
  size_t capacity = 0;
  // getline returns -1 both at end of file and on a read error; clearing errno first tells the two
  // apart.
  errno = 0;
  const ssize_t n = getline(&raw, &capacity, file.get());
  std::unique_ptr<char, FreeLine> line(raw);
  if (n < 0) {
    if (errno != 0) out.status = CERR_ERRNO(errno);
    return out;  // an empty file: no setting
  }
  const std::string_view text(line.get(), static_cast<size_t>(n));
  const char *blanks = " \t\r\n\v\f";
  // For "  LC \n", first is 2 and the last non-blank is at 3, so the value is "LC". A line of only
  // blanks gives no value.
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return out;
  out.value = std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
  return out;
}

uint32_t copy_out(const std::string &name, char *buf, size_t size) {
  if (name.empty()) return CERR_NOT_FOUND;
  // The NUL counts against size: a 5-character name needs size 6, and size 5 fails.
  if (name.size() >= size) return CERR_ERRNO(ENAMETOOLONG);
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return CERR_OK;
}

uint32_t node_name(char *buf, size_t size) {
  Setting setting = read_setting(kNodeNameFile);
  // An unreadable node_name file is reported as an error and does not fall back to the host name.
  if (setting.status != CERR_OK) return setting.status;
  if (setting.value) return copy_out(*setting.value, buf, size);

  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) != 0) return CERR_ERRNO(errno);
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  host[HOST_NAME_MAX] = '\0';
  return copy_out(host, buf, size);
}

}  // namespace

extern "C" uint32_t platform_get_node_name(char *buf, size_t size) {
  if (buf == nullptr || size == 0) return CERR_INVALID_ARGUMENT;
  // Clearing the buffer before any work means every failure, a bad_alloc included, leaves "".
  buf[0] = '\0';
  try {
    const uint32_t status = node_name(buf, size);
    if (status != CERR_OK) buf[0] = '\0';
    return status;
  } catch (const std::bad_alloc &) {
    return CERR_NO_MEMORY;
  }
}

extern "C" int platform_get_type(void) {
  try {
    const Setting setting = read_setting(kNodeTypeFile);
    if (!setting.value) return PLATFORM_TYPE_UNKNOWN;
    // The match is exact and case-sensitive after trimming, so "lc" counts as PLATFORM_TYPE_OTHER;
    // read errors count as UNKNOWN.
    return *setting.value == "LC" ? PLATFORM_TYPE_LC : PLATFORM_TYPE_OTHER;
  } catch (const std::bad_alloc &) {
    return PLATFORM_TYPE_UNKNOWN;
  }
}

// Every value ever returned is kept, so a caller's pointer stays valid even
// when the setting changes later.
extern "C" const char *platform_get_virt_method(void) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  try {
    const Setting setting = read_setting(kVirtMethodFile);
    if (!setting.value) return nullptr;
    std::lock_guard<std::mutex> hold(mutex);
    // Inserting a value already present returns the stored element, so equal values share one
    // pointer and the set grows only by distinct values; set elements never move, and the mutex
    // covers concurrent callers.
    return seen.insert(*setting.value).first->c_str();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
