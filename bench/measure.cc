/*
 * Implements the benchmarks' shared measuring tools: process CPU time, resident set figures parsed
 * from /proc/self/status, a fork-and-pipe runner that brings a child's doubles back to the parent,
 * whole-file reads, one-shot SHA-256 and a median.
 */
#include "measure.h"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace imabench {

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
namespace {

uint64_t status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    // Matches lines that start with the field and a colon. stoull skips the padding and stops at
    // the unit, so "VmRSS:   1234 kB" yields 1234. A missing field throws.
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  throw std::runtime_error(std::string("no ") + field);
}

}  // namespace

uint64_t resident_kib() { return status_kib("VmRSS"); }
uint64_t peak_resident_kib() { return status_kib("VmHWM"); }

void reset_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  // Writing 5 to clear_refs is the Linux request that resets VmHWM to the current resident set.
  out << "5";
}

std::vector<double> in_child(const std::function<std::vector<double>()> &body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Flushing before fork keeps buffered output from being printed once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    int code = 0;
    try {
      const std::vector<double> values = body();
      const size_t bytes = values.size() * sizeof(double);
      if (write(fds[1], values.data(), bytes) != static_cast<ssize_t>(bytes)) code = 2;
    } catch (const std::exception &e) {
      std::fprintf(stderr, "benchmark step failed: %s\n", e.what());
      code = 1;
    }
    std::fflush(nullptr);
    // _exit skips atexit handlers and stdio flushing, hence the explicit flush before it. A
    // nonzero code makes the parent throw.
    _exit(code);
  }
  close(fds[1]);
  std::vector<double> values;
  double value = 0;
  while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) values.push_back(value);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("benchmark child failed");
  return values;
}

Bytes read_file(const std::string &path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > limit) bytes.resize(limit);
  return bytes;
}

void sha256(std::span<const uint8_t> bytes, uint8_t out[32]) {
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256");
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // An even count gives the upper middle: {1, 2, 3, 4} yields 3.
  return values[values.size() / 2];
}

}  // namespace imabench
