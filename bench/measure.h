// Clocks, memory figures and child processes for the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace imabench {

using Bytes = std::vector<uint8_t>;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the whole process (every thread) so far, in seconds.
double process_cpu_seconds();

// Resident set now and its peak, in KiB, from /proc/self/status.
uint64_t resident_kib();
uint64_t peak_resident_kib();
// Starts a new peak at the current resident set.
void reset_peak_resident();

// Runs `body` in a forked child and returns the doubles it produced; throws
// when the child fails.
std::vector<double> in_child(const std::function<std::vector<double>()> &body);

// The bytes of a file, as far as `limit`.
Bytes read_file(const std::string &path, size_t limit = SIZE_MAX);

// OpenSSL SHA-256 of `bytes`, the floor of every digest.
void sha256(std::span<const uint8_t> bytes, uint8_t out[32]);

// Median of the values.
double median(std::vector<double> values);

}  // namespace imabench
