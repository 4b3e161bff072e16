#include "crash_checks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/sandbox.h"

namespace crash {
namespace {

bool g_trace = false;

constexpr auto kLimit = std::chrono::seconds(300);
constexpr uint32_t kEventsPerBlock = 1000;

std::string failed(const char *what, int status) { return std::string(what) + " (status " + std::to_string(status) + ")"; }

// The agent's read from event 1 on; 0 when every chunk was the published
// block, in order, and nothing more or less.
int read_back(const World &world) {
  const size_t unverified_before = imatest::trace_matching("sign validation failed").size();
  qom_login login{};
  if (attestation_agent_qomc_app_login_internal(&login) != 0) return 20;
  IMACacheChunk record{};
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  uint32_t expected = 1;
  int status = 0;
  for (int r = at_ima_cache_read_start(1, &record, &block, &offset, &fd, &login); r == 1 && status == 0;
       r = at_ima_cache_read_next(&record, &block, &offset, &fd, &login)) {
    const imatest::ChunkContent content = imatest::content_of(record);
    const kernelsim::Digest digest =
        kernelsim::sha256({record.block_data.data, static_cast<size_t>(record.block_data.len)});
    if (expected > world.published() || content.block_number != static_cast<int32_t>(expected)) {
      std::fprintf(stderr, "crash: chunk of kernel block %d read where block %u was due\n", content.block_number,
                   expected);
      status = 21;
    } else if (content.records != kEventsPerBlock || content.first_seqno != (expected - 1) * kEventsPerBlock + 1) {
      std::fprintf(stderr, "crash: chunk of kernel block %u holds events %u..%u (%zu)\n", expected,
                   content.first_seqno, content.last_seqno, content.records);
      status = 22;
    } else if (digest != world.digest(expected)) {
      std::fprintf(stderr, "crash: chunk of kernel block %u differs from what the kernel published\n", expected);
      status = 23;
    }
    tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
    record = IMACacheChunk{};
    ++expected;
  }
  tidl_IMACacheChunk_free_ext(&record, free, 0, nullptr);
  at_ima_cache_read_done(&block, &offset, &fd);
  attestation_agent_qomc_app_logout(&login);
  if (status != 0) return status;
  if (expected != world.published() + 1) {
    std::fprintf(stderr, "crash: read ended after kernel block %u of %u\n", expected - 1, world.published());
    return 24;
  }
  if (imatest::trace_matching("sign validation failed").size() != unverified_before) return 25;
  return 0;
}

}  // namespace

void trace_everything() { g_trace = true; }
bool tracing() { return g_trace; }
const char *trace_flags() { return g_trace ? "all\n" : ""; }

std::string check_start_up() {
  imatest::Child agent([] {
    imatest::DiagSession diag(trace_flags());
    return at_ima_cache_init() == 1 ? 0 : 1;
  });
  const int status = agent.wait(kLimit);
  return status == 0 ? "" : failed("start-up failed", status);
}

std::string check_full_drain(uint32_t published, int &runs) {
  // A run that finds the write block damaged drops it and ends; the next
  // run drains its chunks again from the kernel.
  constexpr int kRuns = 3;
  imatest::Child cron([published] {
    imatest::DiagSession diag(trace_flags());
    if (at_ima_cache_lib_init() != 1) return 10;
    uint64_t last_block = 0;
    uint64_t last_event = 0;
    for (int run = 1; run <= kRuns; ++run) {
      const uint32_t result = ima_cache_read_job(1);
      if (at_ima_cache_get_last_recorded_block(&last_block, &last_event) != 1) return 12;
      if (result == 0 && last_block == published && last_event == uint64_t{published} * kEventsPerBlock) return run;
    }
    std::fprintf(stderr, "crash: %d drain runs reached block %lu, event %lu; the kernel published %u\n", kRuns,
                 static_cast<unsigned long>(last_block), static_cast<unsigned long>(last_event), published);
    return 13;
  });
  const int status = cron.wait(kLimit);
  if (status >= 1 && status <= kRuns) {
    runs = status;
    return "";
  }
  return failed("drain to completion failed", status);
}

std::string check_read_back(const World &world) {
  if (!g_trace) std::remove(imatest::kTraceFile);
  imatest::Child agent([&world] {
    imatest::DiagSession diag("all\n");
    if (at_ima_cache_init() != 1) return 1;
    return read_back(world);
  });
  const int status = agent.wait(kLimit);
  return status == 0 ? "" : failed("read back from event 1 failed", status);
}

std::string check_locks_at_rest() {
  const std::vector<int> state = lock_state();
  if (state.empty()) return "no lock set";
  for (size_t i = 0; i < state.size(); ++i) {
    if (state[i] != 0) {
      return "lock set not at rest: semaphore " + std::to_string(i / 3) + " field " + std::to_string(i % 3) +
             " is " + std::to_string(state[i]);
    }
  }
  return "";
}

std::string check_kernel_freed(uint32_t published) {
  constexpr uint32_t kChunksPerBlock = 100;
  const uint32_t freed = published / kChunksPerBlock * kChunksPerBlock;
  for (uint32_t n = 1; n <= published; ++n) {
    const bool held = access((std::string(kernelsim::kDefaultBlockDir) + std::to_string(n)).c_str(), F_OK) == 0;
    if (held != (n > freed)) {
      return "kernel block " + std::to_string(n) + (held ? " still held" : " freed") + " with " +
             std::to_string(published) + " published";
    }
  }
  return "";
}

void print_state() {
  std::fflush(stdout);
  (void)std::system("ls -lR /harddisk: 2>&1 | sed 's/^/  /'; grep -Ev \"Valid Chunk|sign_length|verified signature|Block not found|Seek to|BLOCKK|hash_length|ima_block present|BLOCK |dup name|total event|oper_data|Validation done\" /var/log/tolva/attestation.trace | tail -n 400 2>/dev/null");
}

}  // namespace crash
