/*
 * Runs each step of a boot in a forked child process and brings its figures back to the parent
 * over a pipe. `in_child` and `Agent` fork the child. The child sends a frame holding a count of
 * doubles, the doubles, a fault length and the fault bytes. The parent unpacks the frame into the
 * figure structs, and a frame that breaks off or has the wrong count means the child failed. Peak
 * memory is the rise of VmHWM above the resident set at the moment `reset_peak` is called. Every
 * chunk a reader gets is checked against the node's published start event and sha256 digest.
 */
#include "boot_steps.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "support/diag_session.h"

namespace fullboot {
namespace {

using Clock = std::chrono::steady_clock;
// The drain result recorded when the child sent neither figures nor a fault.
constexpr uint32_t kDrainFailed = 0xFFFFFFFFu;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Finds the status line that begins with `field:` and parses the number after it; `stoull` skips
// the leading spaces and stops at " kB". Returns 0 when no line matches.
uint64_t status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

// Starts a new peak at the resident set now; returns that baseline.
double reset_peak() {
  // Writing 5 to clear_refs makes Linux reset VmHWM to the current resident set, so a later VmHWM
  // is a peak reached from this moment on.
  std::ofstream("/proc/self/clear_refs") << "5";
  return static_cast<double>(status_kib("VmRSS"));
}
double peak_above(double baseline) { return static_cast<double>(status_kib("VmHWM")) - baseline; }

// Loops because a pipe write may be partial; a failed or zero-byte write stops it with the rest
// unsent.
bool write_all(int fd, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A zero-byte read is end of file, which happens when the writer exited before the whole frame
// arrived; that gives false.
bool read_all(int fd, void *data, size_t size) {
  auto *bytes = static_cast<uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A message of a child: figures, then a fault text (empty: none).
struct Report {
  std::vector<double> figures;
  std::string fault;
};

// The `&&` chain stops at the first failed write and the result is dropped; the receiver then sees
// a short frame and reports the child as failed.
void send(int fd, const Report &report) {
  const uint32_t count = static_cast<uint32_t>(report.figures.size());
  const uint32_t length = static_cast<uint32_t>(report.fault.size());
  (void)(write_all(fd, &count, sizeof count) && write_all(fd, report.figures.data(), count * sizeof(double)) &&
         write_all(fd, &length, sizeof length) && write_all(fd, report.fault.data(), length));
}

bool receive(int fd, Report &report) {
  uint32_t count = 0;
  uint32_t length = 0;
  // Caps the frame at 64 figures and 4096 fault bytes, so a garbled count cannot make the parent
  // allocate a huge buffer.
  if (!read_all(fd, &count, sizeof count) || count > 64) return false;
  report.figures.resize(count);
  if (!read_all(fd, report.figures.data(), count * sizeof(double)) || !read_all(fd, &length, sizeof length) ||
      length > 4096) {
    return false;
  }
  report.fault.resize(length);
  return read_all(fd, report.fault.data(), length);
}

// Runs `body` in a forked child with the trace set up as a client process
// does it, flags off; the child's report, or a fault when it died.
Report in_child(const std::function<Report()> &body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("fullboot: pipe");
  // Flushes stdio before forking so that output still buffered in the parent is not written a
  // second time by the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fullboot: fork");
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    {
      // The inner scope ends the DiagSession before `_exit`, which runs no destructors of its own.
      imatest::DiagSession diag("");
      try {
        send(fds[1], body());
      } catch (const std::exception &e) {
        send(fds[1], Report{{}, e.what()});
        code = 1;
      }
    }
    std::fflush(nullptr);
    _exit(code);
  }
  // The parent closes its write end so that `receive` sees end of file once the child exits, and
  // does not block forever.
  close(fds[1]);
  Report report;
  const bool got = receive(fds[0], report);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The status is the raw `waitpid` value, not the exit code.
  if (!got) report.fault = "the process ended without its figures (status " + std::to_string(status) + ")";
  return report;
}

// Empty when `record` holds chunk `n` byte for byte as the kernel published it.
std::string check_chunk(const IMACacheChunk &record, uint32_t n, const Node &node) {
  // Checked before `node.digest(n)` so that digests are asked for only for chunks the kernel has
  // published.
  if (n > node.published()) return "chunk " + std::to_string(n) + " read; the kernel published " +
                                   std::to_string(node.published());
  // Chunk n starts at event (n−1)·K+1, where K is `kEventsPerChunk`; with n = 3 that is 2K+1.
  const int64_t first_event = int64_t{n - 1} * kEventsPerChunk + 1;
  if (record.start_event != first_event) {
    return "chunk " + std::to_string(n) + " starts at event " + std::to_string(record.start_event) + ", not " +
           std::to_string(first_event);
  }
  const kernelsim::Digest digest =
      kernelsim::sha256({record.block_data.data, static_cast<size_t>(record.block_data.len)});
  if (digest != node.digest(n)) return "chunk " + std::to_string(n) + " differs from what the kernel published";
  return "";
}

void release(IMACacheChunk &record) {
  tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
  // Clears the record so the next read or release starts from an empty struct.
  record = IMACacheChunk{};
}

}  // namespace

DrainFigures cron_drain() {
  const Report report = in_child([] {
    auto start = Clock::now();
    // Start-up is timed on its own. The peak is reset only afterwards, so `peak_kib` covers just
    // the drain.
    if (at_ima_cache_lib_init() != 1) return Report{{}, "the drain's start-up failed"};
    const double start_up = seconds_since(start);
    const double baseline = reset_peak();
    start = Clock::now();
    const uint32_t result = ima_cache_read_job(1);
    const double seconds = seconds_since(start);
    return Report{{start_up, seconds, peak_above(baseline), static_cast<double>(result)}, ""};
  });
  DrainFigures figures;
  figures.fault = report.fault;
  // The fields are filled only from a complete four-figure report. A report with no figures and no
  // fault marks the result `kDrainFailed`.
  if (report.figures.size() == 4) {
    figures.start_up_seconds = report.figures[0];
    figures.seconds = report.figures[1];
    figures.peak_kib = report.figures[2];
    figures.result = static_cast<uint32_t>(report.figures[3]);
  } else if (figures.fault.empty()) {
    figures.fault = "the drain reported nothing";
    figures.result = kDrainFailed;
  }
  return figures;
}

namespace {

double cpu_seconds() {
  timespec now{};
  // The process CPU clock counts the time of every thread in the process.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

StartUpFigures timed_start_up() {
  const Report report = in_child([] {
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    if (at_ima_cache_lib_init() != 1) return Report{{-1, -1}, "start-up failed"};
    return Report{{seconds_since(start), cpu_seconds() - cpu}, ""};
  });
  // Any other count means the child died before reporting, and it is reported as a failed
  // start-up.
  if (report.figures.size() != 2) return {-1, -1};
  return {report.figures[0], report.figures[1]};
}

}  // namespace

StartUpFigures later_start_up() {
  // The median of three: one process's start-up moves with the machine's
  // other load by more than the work it does.
  std::array<StartUpFigures, 3> runs{};
  for (StartUpFigures &run : runs) {
    run = timed_start_up();
    // A failed run ends the measurement at once and returns its negative figures.
    if (run.seconds < 0) return run;
  }
  std::sort(runs.begin(), runs.end(), [](const StartUpFigures &a, const StartUpFigures &b) { return a.seconds < b.seconds; });
  // Sorted by wall time; the CPU figure returned is the one from the same middle run.
  return runs[1];
}

double rebuild_start_up() {
  // With the meta block gone, the next `at_ima_cache_lib_init` has to rebuild it.
  remove_meta_object();
  return timed_start_up().seconds;
}

ReadFigures read_back(const Node &node, uint32_t expected) {
  const Report report = in_child([&node, expected] {
    if (at_ima_cache_lib_init() != 1) return Report{{}, "the reader's start-up failed"};
    qom_login login{};
    if (attestation_agent_qomc_app_login_internal(&login) != 0) return Report{{}, "chip login failed"};
    IMACacheChunk record{};
    uint8_t block = 0;
    uint32_t offset = 0;
    int32_t fd = -1;
    const double baseline = reset_peak();
    std::string fault;
    uint32_t n = 1;
    auto start = Clock::now();
    int result = at_ima_cache_read_start(1, &record, &block, &offset, &fd, &login);
    const double first_read = seconds_since(start);
    // The time of the start call counts toward the library time as well.
    double in_library = first_read;
    // `n` is the index of the chunk the record should hold. Example: start gives chunk 1, `n`
    // becomes 2, next returns 0, and the count is 1.
    for (; result == 1 && fault.empty(); ++n) {
      fault = check_chunk(record, n, node);
      release(record);
      start = Clock::now();
      result = at_ima_cache_read_next(&record, &block, &offset, &fd, &login);
      in_library += seconds_since(start);
    }
    // Frees whatever the last call left in the record.
    release(record);
    at_ima_cache_read_done(&block, &offset, &fd);
    const double peak = peak_above(baseline);
    attestation_agent_qomc_app_logout(&login);
    const uint32_t chunks = n - 1;
    if (fault.empty() && chunks != expected) {
      fault = "the read ended after " + std::to_string(chunks) + " chunks of " + std::to_string(expected) +
              " (last result " + std::to_string(result) + ")";
    }
    return Report{{first_read, in_library, peak, static_cast<double>(chunks)}, fault};
  });
  ReadFigures figures;
  figures.fault = report.fault;
  if (report.figures.size() == 4) {
    figures.first_read_seconds = report.figures[0];
    figures.seconds = report.figures[1];
    figures.peak_kib = report.figures[2];
    figures.chunks = static_cast<uint32_t>(report.figures[3]);
  }
  return figures;
}

namespace {

// The only request byte; any other byte or end of file ends the agent's loop.
constexpr char kReadAlong = 'r';

// The agent's loop: reads on at each request, answers with its progress.
[[noreturn]] void agent_main(const Node &node, uint32_t next_chunk, int requests, int answers) {
  imatest::DiagSession diag("");
  qom_login login{};
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  bool open = false;
  std::string fault;
  // A start-up fault is not fatal here; it is reported in the first answer, and the constructor
  // throws on it.
  if (at_ima_cache_lib_init() != 1) fault = "the agent's start-up failed";
  if (fault.empty() && attestation_agent_qomc_app_login_internal(&login) != 0) fault = "the agent's chip login failed";
  const double baseline = reset_peak();
  // Started: its start-up (which validates under the cache write lock) is
  // over before the harness lets a cron drain run.
  send(answers, Report{{static_cast<double>(next_chunk), 0}, fault});
  for (char request = 0; read(requests, &request, 1) == 1 && request == kReadAlong;) {
    // After a fault no further reads happen, and every later answer repeats that fault with the
    // same `next_chunk`.
    while (fault.empty()) {
      int result = 0;
      if (!open) {
        // Opens at the first event of `next_chunk`, so a restarted agent resumes at the chunk it
        // had not yet read.
        result = at_ima_cache_read_start(uint64_t{next_chunk - 1} * kEventsPerChunk + 1, &record, &block, &offset,
                                         &fd, &login);
        open = result == 1;
        // Nothing cached there yet: the start found no chunk to decode.
        if (open && record.block_data.data == nullptr) {
          at_ima_cache_read_done(&block, &offset, &fd);
          open = false;
          result = 0;
        }
      } else {
        result = at_ima_cache_read_next(&record, &block, &offset, &fd, &login);
      }
      if (result != 1) {
        // At the end of a completed block whose next block is not made yet,
        // the step gives up its descriptor: the read starts again next time.
        if (open && fd < 1) {
          at_ima_cache_read_done(&block, &offset, &fd);
          open = false;
        }
        break;
      }
      // The chunk is checked before `next_chunk` moves on, so the reported `next_chunk` points at
      // the chunk that failed.
      fault = check_chunk(record, next_chunk, node);
      release(record);
      ++next_chunk;
    }
    send(answers, Report{{static_cast<double>(next_chunk), peak_above(baseline)}, fault});
  }
  release(record);
  at_ima_cache_read_done(&block, &offset, &fd);
  attestation_agent_qomc_app_logout(&login);
  // `_exit` keeps the child from going back into the parent's code and running its destructors.
  _exit(0);
}

}  // namespace

Agent::Agent(const Node &node, uint32_t next_chunk) : node_(node) {
  int requests[2];
  int answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) throw std::runtime_error("fullboot: pipe");
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fullboot: fork");
  if (pid_ == 0) {
    close(requests[1]);
    close(answers[0]);
    // `agent_main` never returns, so the child never runs the parent's code below.
    agent_main(node_, next_chunk, requests[0], answers[1]);
  }
  close(requests[0]);
  close(answers[1]);
  to_agent_ = requests[1];
  from_agent_ = answers[0];
  Report started;
  // Blocks until the agent's first answer arrives, which it sends once its start-up is over.
  if (!receive(from_agent_, started) || !started.fault.empty()) {
    throw std::runtime_error("fullboot: the agent did not start: " + started.fault);
  }
}

Agent::~Agent() { stop(); }

Agent::Progress Agent::read_along() {
  Progress progress;
  Report report;
  // After `stop` the pid is −1, so the call fails without touching closed descriptors.
  if (pid_ < 0 || !write_all(to_agent_, &kReadAlong, 1) || !receive(from_agent_, report) ||
      report.figures.size() != 2) {
    progress.fault = "the agent did not answer";
    return progress;
  }
  progress.next_chunk = static_cast<uint32_t>(report.figures[0]);
  progress.peak_kib = report.figures[1];
  progress.fault = report.fault;
  return progress;
}

void Agent::stop() {
  if (pid_ < 0) return;
  // `stop` returns early when the pid is already −1, so calling it again, or from the destructor,
  // does nothing.
  close(to_agent_);  // the agent's next read ends: it closes its read and exits
  close(from_agent_);
  int status = 0;
  // Reaps the child so it does not linger as a zombie.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace fullboot
