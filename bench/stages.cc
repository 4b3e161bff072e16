/*
 * Runs three library stages (the cron drain, a later process's start-up, and the agent's read)
 * through in_child, which per stages.h times each in a process of its own. Each lambda returns a
 * flat vector of doubles that the caller unpacks by position into its result struct. The lambda
 * starts diagnostics and then the library, in that order. Per-append timings come from wrapping
 * at_ima_cache_add by the linker's --wrap convention: the wrapper records into a file-scope vector
 * only while drain_stage has pointed it there.
 */
#include "stages.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "measure.h"
#include "node.h"

// With the symbol wrapped at link time, this name resolves to the library's own at_ima_cache_add.
extern "C" int __real_at_ima_cache_add(const void *data, uint64_t data_len, uint64_t num_events, uint64_t chunk_seq,
                                       uint64_t caller_value, uint32_t dup_name_count, int32_t chunk_start,
                                       const uint8_t *hash);

namespace {

// Null outside a drain run. While it is null, the wrapper still forwards every call but records
// nothing.
std::vector<double> *g_append_seconds = nullptr;

}  // namespace

// Times every append of the drain job; forwards to the cache's own.
extern "C" int __wrap_at_ima_cache_add(const void *data, uint64_t data_len, uint64_t num_events, uint64_t chunk_seq,
                                       uint64_t caller_value, uint32_t dup_name_count, int32_t chunk_start,
                                       const uint8_t *hash) {
  // Only the forwarded call is timed. Its result (1, 0 or -1) is returned unchanged.
  const auto start = std::chrono::steady_clock::now();
  const int result =
      __real_at_ima_cache_add(data, data_len, num_events, chunk_seq, caller_value, dup_name_count, chunk_start, hash);
  if (g_append_seconds != nullptr) g_append_seconds->push_back(imabench::seconds_since(start));
  return result;
}

namespace imabench {

// Vector layout is [seconds, peak, cpu, append times...]. For example, three appends give six
// values, and append_seconds takes elements 3 to 5.
DrainResult drain_stage() {
  const std::vector<double> out = in_child([] {
    start_diagnostics();
    if (at_ima_cache_lib_init() != 1) throw std::runtime_error("start-up failed");
    std::vector<double> appends;
    // Reserving space keeps the wrapper's push_back from reallocating during the timed drain,
    // unless there are more than 1000 appends.
    appends.reserve(1000);
    g_append_seconds = &appends;
    reset_peak_resident();
    const double baseline = static_cast<double>(resident_kib());
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // Mode 1 runs the job as cron would. A busy lock also returns 0, so it passes as a drain here.
    if (ima_cache_read_job(1) != 0) throw std::runtime_error("drain failed");
    const double seconds = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_start;
    const double peak = static_cast<double>(peak_resident_kib()) - baseline;
    g_append_seconds = nullptr;
    std::vector<double> values{seconds, peak, cpu};
    values.insert(values.end(), appends.begin(), appends.end());
    return values;
  });
  DrainResult result;
  result.seconds = out.at(0);
  result.peak_kib = out.at(1);
  result.cpu_seconds = out.at(2);
  result.append_seconds.assign(out.begin() + 3, out.end());
  return result;
}

// Here library start-up itself is the timed work. That is why the clock starts before
// at_ima_cache_lib_init rather than after it.
ValidationResult validation_stage() {
  const std::vector<double> out = in_child([] {
    start_diagnostics();
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (at_ima_cache_lib_init() != 1) throw std::runtime_error("start-up failed");
    const double seconds = seconds_since(start);
    return std::vector<double>{seconds, process_cpu_seconds() - cpu_start};
  });
  return ValidationResult{out.at(0), out.at(1)};
}

ReadResult read_stage() {
  const std::vector<double> out = in_child([] {
    start_diagnostics();
    if (at_ima_cache_lib_init() != 1) throw std::runtime_error("start-up failed");
    qom_login login{};
    if (attestation_agent_qomc_app_login_internal(&login) != 0) throw std::runtime_error("chip login");
    IMACacheChunk record{};
    uint8_t block = 0;
    uint32_t offset = 0;
    int32_t fd = -1;
    double chunks = 0;
    double out_of_order = 0;
    reset_peak_resident();
    const double baseline = static_cast<double>(resident_kib());
    const auto start = std::chrono::steady_clock::now();
    // Starts at event 1. If the start fails, the loop is skipped and the stage reports zero
    // chunks.
    if (at_ima_cache_read_start(1, &record, &block, &offset, &fd, &login) == 1) {
      for (;;) {
        ++chunks;
        // Chunk k is expected to begin at event (k - 1) * 1000 + 1. For example, the third chunk
        // should begin at event 2001.
        if (record.start_event != static_cast<int64_t>(chunks - 1) * 1000 + 1) ++out_of_order;
        // The record is freed before read_next refills it.
        tidl_IMACacheChunk_free_ext(&record, nullptr, 0, nullptr);
        if (at_ima_cache_read_next(&record, &block, &offset, &fd, &login) != 1) break;
      }
    }
    // Frees what the last unsuccessful read_next, or a failed start, left in the record.
    tidl_IMACacheChunk_free_ext(&record, nullptr, 0, nullptr);
    at_ima_cache_read_done(&block, &offset, &fd);
    const double seconds = seconds_since(start);
    const double peak = static_cast<double>(peak_resident_kib()) - baseline;
    // Logout comes after the clock and memory readings, so it is not counted.
    attestation_agent_qomc_app_logout(&login);
    return std::vector<double>{seconds, peak, chunks, out_of_order};
  });
  return ReadResult{out.at(0), out.at(1), out.at(2), out.at(3)};
}

// Returns the parent of the first entry named ima-cache-0 that the recursive walk meets. The walk
// order is the filesystem's.
std::string find_cache_dir() {
  for (const auto &entry : std::filesystem::recursive_directory_iterator("/harddisk:")) {
    if (entry.path().filename() == "ima-cache-0") return entry.path().parent_path().string();
  }
  throw std::runtime_error("no cache directory under /harddisk:");
}

}  // namespace imabench
