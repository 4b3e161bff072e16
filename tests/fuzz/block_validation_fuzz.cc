// Block validation over a fuzzed cache block 0: validate_block on its
// header, then the block walk and the chunk walk over the cache it forms.
// Then start-up validation of the same cache under the cache write lock,
// once with the block walk's one reading of each block serving the chain
// walk and once with each check reading for itself: both must leave the
// same meta block and the same trace lines. An input is one flag byte,
// then the file. Flag bit 0 has the harness write the file's true digest
// into its header, so inputs reach past the digest check; the meta block
// counts the chunks the header names.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "fuzz_env.h"
#include "imacache/cache.h"
#include "imacache/diag.h"
#include "store/block_format.h"
#include "store/block_reading.h"
#include "store/validation.h"
#include "support/kernel_blocks.h"

namespace {

constexpr const char *kTraceFile = "/var/log/tolva/attestation.trace";

std::optional<imafuzz::FuzzCache> g_cache;

void put_true_digest(std::vector<uint8_t> &file) {
  imacache::block_header header;
  std::memcpy(&header, file.data(), sizeof header);
  const size_t end = std::min<size_t>(header.used_size, file.size());
  if (end <= imacache::kDigestStart) return;
  const imatest::Digest digest =
      imatest::sha256(std::span<const uint8_t>(file).subspan(imacache::kDigestStart, end - imacache::kDigestStart));
  std::memcpy(file.data(), digest.data(), digest.size());
}

// The cache of block 0 as `file`, its chunks counted as its header says.
void lay_out(const std::vector<uint8_t> &file) {
  g_cache->reset();
  imafuzz::write_bytes(g_cache->block_path(0), file);
  imacache::block_header header{};
  std::memcpy(&header, file.data(), std::min(file.size(), sizeof header));
  const uint64_t start_event = header.start_event;  // copied out of the packed header
  const uint64_t event_count = header.event_count;
  const uint64_t events = start_event == 1 ? std::min<uint64_t>(event_count, 100000) / 1000 * 1000 : 0;
  ima_cache_meta &meta = g_cache->meta();
  meta.last_recorded_event = events;
  meta.last_recorded_block = static_cast<uint32_t>(events / 1000);
}

// The trace lines, without time, pid and flag.
std::vector<std::string> trace_lines() {
  std::ifstream in(kTraceFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    lines.push_back(at == std::string::npos ? "" : line.substr(at));
  }
  return lines;
}

// Empties the trace file, which the library appends to (and moves aside
// once it outgrows its size).
void clear_trace() { (void)truncate(kTraceFile, 0); }

struct Outcome {
  int result = 0;
  std::vector<uint8_t> meta;
  std::vector<std::string> trace;
};

Outcome start_up_validation(const std::vector<uint8_t> &file, bool readings) {
  lay_out(file);
  clear_trace();
  imacache::set_block_readings(readings);
  Outcome out;
  {
    const imacache::CacheWriteLock lock;
    if (!lock.owns()) std::abort();
    out.result = imacache::validate_all_chunks();
  }
  imacache::end_readings();
  imacache::set_block_readings(true);
  out.meta.resize(sizeof(ima_cache_meta));
  std::memcpy(out.meta.data(), &g_cache->meta(), out.meta.size());
  out.trace = trace_lines();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  imafuzz::require_sandbox();
  const std::string flags = "all\n";
  imafuzz::write_bytes("/etc/tolva/debug/flags", {reinterpret_cast<const uint8_t *>(flags.data()), flags.size()});
  (void)attest_dbg_init();
  g_cache.emplace(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> file(std::max<size_t>(size - 1, 1));  // data() is never null
  file.resize(size - 1);
  std::copy(data + 1, data + size, file.begin());
  if ((data[0] & 1) != 0 && file.size() >= imacache::BLOCK_HEADER_SIZE) put_true_digest(file);
  lay_out(file);
  const std::string path = g_cache->block_path(0);

  imacache::block_header header{};
  std::memcpy(&header, file.data(), std::min(file.size(), sizeof header));
  (void)imacache::validate_block(0, path.c_str(), &header);
  (void)validate_all_blocks();
  (void)imacache::validate_all_chunks();

  const Outcome each = start_up_validation(file, false);
  const Outcome shared = start_up_validation(file, true);
  if (each.result != shared.result || each.meta != shared.meta || each.trace != shared.trace) {
    std::fprintf(stderr, "start-up validation with the block walk's readings differs from without them\n");
    for (const std::string &line : each.trace) std::fprintf(stderr, "  each:   %s\n", line.c_str());
    for (const std::string &line : shared.trace) std::fprintf(stderr, "  shared: %s\n", line.c_str());
    std::abort();
  }
  return 0;
}
