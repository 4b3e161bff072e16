/*
 * Saves and loads the totals of the last verify run as "name value" text lines. state_of copies a
 * report's totals into a VerifyState. save_verify_state checks the state directory's owner and
 * mode before render's text is written atomically. load_verify_state reads one owner-only regular
 * file and parses it line by line; any field without a line keeps its zero default.
 */
#include "verify_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "atomic_file.h"

namespace imacli {
namespace {

// At most this many bytes are read back, in a single read, and only that prefix is parsed.
constexpr size_t kLargestState = 4096;

// A failing fstat counts as not trusted; a directory may not be group- or other-writable (022),
// and a file may have no group or other bits at all (077).
bool trusted(int fd, bool directory) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return false;
  if (directory) return S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0;
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

// Every kind in kFindingKinds gets a line, in that order, with 0 for kinds missing from the map,
// so each saved file lists all kinds.
std::string render(const VerifyState &state) {
  std::string out = "time " + std::to_string(state.time) + "\n";
  out += "chunks " + std::to_string(state.chunks) + "\n";
  out += "signatures " + std::to_string(state.signatures) + "\n";
  for (const FindingKind kind : kFindingKinds) {
    const auto found = state.findings.find(kind);
    out += std::string(finding_kind_name(kind)) + " " +
           std::to_string(found != state.findings.end() ? found->second : 0) + "\n";
  }
  return out;
}

// True only when from_chars consumes the whole text: "12x", "", " 12" and values out of T's range
// all fail.
template <typename T>
bool parse(std::string_view text, T &value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

VerifyState state_of(const VerifyReport &report, int64_t time) {
  VerifyState state;
  state.time = time;
  state.chunks = report.chunks;
  state.signatures = report.signatures;
  state.findings = report.counts();
  return state;
}

std::string save_verify_state(const VerifyState &state) {
  // EEXIST is accepted so an existing directory is reused; its owner and mode are checked next
  // instead.
  if (mkdir(kVerifyStateDir, 0700) != 0 && errno != EEXIST) {
    return std::string("mkdir ") + kVerifyStateDir + ": " + std::strerror(errno);
  }
  const int dir = open(kVerifyStateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool usable = dir >= 0 && trusted(dir, true);
  // The descriptor only serves the check; the write below goes by path.
  if (dir >= 0) close(dir);
  if (!usable) return std::string(kVerifyStateDir) + " is not this user's own directory";
  return write_file_atomically(kVerifyStatePath, render(state), 0600);
}

std::optional<VerifyState> load_verify_state() {
  // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps a FIFO there from blocking the
  // open; trusted then rejects anything that is not a regular file.
  const int fd = open(kVerifyStatePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kLargestState, '\0');
  ssize_t got = -1;
  if (trusted(fd, false)) got = read(fd, text.data(), text.size());
  close(fd);
  // A failed read, an empty file and an untrusted file all give no state.
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(got));

  VerifyState state;
  std::istringstream lines(text);
  // Lines without a space are skipped; "chunks 12" splits at the first space into name "chunks"
  // and value "12".
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view name(line.data(), space);
    const std::string_view value(line.data() + space + 1, line.size() - space - 1);
    if (name == "time") {
      // time is parsed as signed; every other line, whatever its name, must hold an unsigned
      // count, or the whole state is discarded.
      if (!parse(value, state.time)) return std::nullopt;
      continue;
    }
    uint64_t count = 0;
    if (!parse(value, count)) return std::nullopt;
    if (name == "chunks") state.chunks = count;
    if (name == "signatures") state.signatures = count;
    // Unknown names are parsed and then ignored; a repeated name keeps its last value.
    for (const FindingKind kind : kFindingKinds) {
      if (name == finding_kind_name(kind)) state.findings[kind] = count;
    }
  }
  return state;
}

}  // namespace imacli
