// ima_cache_read_job: one drain run. Under the cache write lock it hands the
// kernel blocks that follow the last recorded one to the cache, one at a
// time and in order, until the next block file does not exist or something
// fails. A failing block ends the run; the next run starts again at it,
// since the cache still names the block before it as the last recorded.
//
// Locking: takes the cache write lock itself (tried, never waited for) and
// must be called outside any meta lock section; the cache takes the meta
// lock inside it.
#include "kernel/drain_job.h"

#include <dirent.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/cache_lock.h"
#include "imacache/kernel.h"
#include "kernel/canonical_form.h"
#include "kernel/kernel_block.h"
#include "store/block_file.h"
#include "store/reconcile.h"

namespace imacache {

namespace {

constexpr uint32_t kNoLastBlock = 2;
constexpr uint32_t kEventsPerKernelBlock = 1000;

DrainOutcome g_last_outcome = DrainOutcome::not_run;

void light_trace(uint32_t point) { _lstrace(attestation_agent_ltrace, lt_point(point)); }

// The state of one run.
struct DrainRun {
  bool cron = false;
  uint64_t start_event = UINT64_MAX;  // a block without seqno keeps the one before it
  uint32_t events_read = 0;           // counted in cron mode only
  bool succeeded = true;              // cleared only when the cache refused a block
  bool unusable_block = false;        // the run stopped at a kernel block no run can take
};

// What a drain run takes from a kernel block's inner block. The parts point
// into the block's bytes or its unpacked message, which outlive it.
struct BlockFacts {
  size_t records = 0;
  std::span<const uint8_t> hash;  // empty when it carries none
  std::optional<uint64_t> first_seqno;
  std::bitset<kRecordsPerBlock> with_file_hash;  // of the first records
};

BlockFacts facts_of(const CanonicalView &view) {
  BlockFacts facts;
  facts.records = view.records;
  if (view.hash) facts.hash = *view.hash;
  if (view.first_seqno) facts.first_seqno = *view.first_seqno;
  facts.with_file_hash = view.with_file_hash;
  return facts;
}

BlockFacts facts_of(const TolvaIma__ImaBlock &block) {
  BlockFacts facts;
  facts.records = block.records != nullptr ? block.n_records : 0;
  if (block.has_hash) facts.hash = {block.hash.data, block.hash.len};
  facts.first_seqno = first_seqno(block);
  for (size_t i = 0; i < std::min(facts.records, facts.with_file_hash.size()); ++i) {
    facts.with_file_hash[i] = block.records[i]->has_file_hash;
  }
  return facts;
}

// Reads block `n` from `file` and hands it to the cache: kReadOk when the
// cache took it or already had it.
uint32_t add_block(DrainRun &run, uint64_t n, FILE *file) {
  const char *name = "ima_cache_read_job";
  const BlockBytes bytes = read_block_file(file, ReadStyle::drain, name);
  switch (bytes.status) {
    case ReadStatus::ok:
      break;
    case ReadStatus::no_memory:
      light_trace(22);
      return kReadFailed;
    case ReadStatus::overflow:
      light_trace(23);
      run.unusable_block = true;
      return kReadFailed;
    case ReadStatus::read_error:
      return kReadFailed;
  }
  if (bytes.size == 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "kernel block data length is zero");
    run.unusable_block = true;
    return kReadFailed;
  }

  // What the run takes from the kernel block: from its bytes when they are
  // in the kernel's own form, else from unpacking them.
  BlockFacts facts;
  UniqueSignedBlock message;
  if (const std::optional<CanonicalView> view = canonical_signed_block(bytes.bytes()); view && view->has_block) {
    facts = facts_of(*view);
  } else {
    message = unpack_signed_block(bytes.bytes());
    if (!message) {
      light_trace(24);
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "unpacking of kernel block failed");
      run.unusable_block = true;
      return kReadFailed;
    }
    if (message->block == nullptr) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "kernel block contains no data");
      run.unusable_block = true;
      return kReadFailed;
    }
    facts = facts_of(*message->block);
  }
  if (facts.records == 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "block containing events is NULL");
    run.unusable_block = true;
    return kReadFailed;
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "hash_length= %lu", static_cast<unsigned long>(facts.hash.size()));
  // The cache stores 32 chain bytes for every block; fewer cannot be passed on.
  if (facts.hash.size() < kChainHashSize) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "kernel block %lu carries no 32-byte hash",
               static_cast<unsigned long>(n));
    run.unusable_block = true;
    return kReadFailed;
  }

  const std::optional<uint64_t> seqno = facts.first_seqno;
  // Not 1000 events from the one its number puts first: no later run can
  // take it either.
  run.unusable_block =
      facts.records != kEventsPerKernelBlock || !seqno || *seqno != (n - 1) * kEventsPerKernelBlock + 1;
  if (seqno) {
    run.start_event = *seqno;
  } else {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "seqno not present in record[0]");
  }
  trace_missing_file_hashes(facts.with_file_hash, facts.records, name);

  const int added = at_ima_cache_add(bytes.buffer.get(), bytes.size, facts.records, n, 0, 0,
                                     static_cast<int32_t>(run.start_event), facts.hash.data());
  if (added != 1) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "Failed to add block :%lu to cache", static_cast<unsigned long>(n));
  }
  if (added == -1) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "at_ima_cache_add return error");
    run.succeeded = false;
    return kReadFailed;
  }
  // Anything else, 0 (already cached) included, counts as taken.
  run.unusable_block = false;
  if (run.cron) run.events_read += kEventsPerKernelBlock;
  return kReadOk;
}

// Numbered kernel blocks above `last` that the kernel holds.
uint32_t kernel_blocks_above(uint64_t last) {
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(kKernelBlockDir), closedir);
  if (!dir) return 0;
  uint32_t count = 0;
  while (const dirent *entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size() && n > last) ++count;
  }
  return count;
}

// A run that stops short of what the kernel holds for good tells the
// operator once: attestation stops growing until someone acts. That is a
// full cache, a kernel block missing in the middle, or one no run can take;
// a run that merely failed this time (a busy disk, memory) is not.
void report_blocks_left_behind(const DrainRun &run, uint32_t result) {
  uint64_t last_block = 0;
  uint64_t last_event = 0;
  if (at_ima_cache_get_last_recorded_block(&last_block, &last_event) != 1) return;
  const KernelBlockPath next = kernel_block_path(static_cast<int64_t>(last_block + 1));
  const bool full = last_block >= kKernelBlocks;
  const bool gap = result == kReadOk && !kernel_block_exists(next);
  if (!full && !gap && !run.unusable_block) return;
  const uint32_t left = kernel_blocks_above(last_block);
  // The next block published while the run looked is no gap.
  if (left == 0 || (gap && kernel_block_exists(next))) return;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "ima_cache_read_job", "drain stops after kernel block %lu, %u left behind",
             static_cast<unsigned long>(last_block), left);
  IMA_RAISE(ima_kernel_drain_fail, static_cast<int>(left));
}

// The run between taking and releasing the cache write lock.
uint32_t drain_blocks(DrainRun &run) {
  const char *name = "ima_cache_read_job";
  reconcile_with_files();
  uint64_t last_block = 0;
  uint64_t last_event = 0;
  if (at_ima_cache_get_last_recorded_block(&last_block, &last_event) != 1) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "Unable to fetch the last cached chunk no.");
    light_trace(21);
    return kNoLastBlock;
  }

  free_kernel_blocks_left_behind();

  uint64_t n = last_block + 1;
  KernelBlockPath path = kernel_block_path(static_cast<int64_t>(n));
  IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "BLOCK address to read: %s", path.text);
  if (!kernel_block_exists(path)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "No new ima_block present in tolva_ima after:%lu",
               static_cast<unsigned long>(last_block));
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "BLOCK Path %s", path.text);
    return kReadOk;
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "BLOCK Path %s", path.text);

  for (;;) {
    UniqueFile file(std::fopen(path.text, "rbe"));
    if (!file) {
      raise_block_not_opened();
      return kOpenFailed;
    }
    const uint32_t added = add_block(run, n, file.get());
    if (added != kReadOk) return added;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "Block read from tolva_ima %lu", static_cast<unsigned long>(n));
    file.reset();

    path = kernel_block_path(static_cast<int64_t>(n + 1));
    if (!kernel_block_exists(path)) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, name, "No new ima_block present in tolva_ima after:%lu",
                 static_cast<unsigned long>(n));
      return kReadOk;
    }
    ++n;
  }
}

}  // namespace

DrainOutcome last_drain_outcome() { return g_last_outcome; }

}  // namespace imacache

extern "C" uint32_t ima_cache_read_job(uint32_t mode) {
  return imacache::c_call(__func__, 0xFFFFFFFFu, [&]() -> uint32_t {
    using namespace imacache;
    const time_t start_time = std::time(nullptr);
    // The run's own copy of its start time text, kept apart from any the
    // cache forms while the run goes on.
    char time_text[32] = {};
    const time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, time_text) == nullptr) time_text[0] = '\0';

    DrainRun run;
    run.cron = mode != 0;
    if (check_and_update_cache_write_status(run.cron ? 1 : 0) != 1) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "ima_cache_read_job", "cache is currently being updated by cron/agent");
      light_trace(20);
      g_last_outcome = DrainOutcome::busy;
      return 0;
    }

    // Released on every way out, a failure inside included.
    struct Release {
      ~Release() { clear_cache_write_status(); }
    } release;
    const uint32_t result = drain_blocks(run);
    report_blocks_left_behind(run, result);
    if (run.cron && at_ima_cache_update_cron_stats(static_cast<uint32_t>(start_time), run.events_read,
                                                   run.succeeded ? 1 : 0, time_text) != 1) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "ima_cache_read_job", "failed to update cron stats");
    }
    g_last_outcome = result == kReadOk ? DrainOutcome::drained : DrainOutcome::failed;
    return result;
  });
}
