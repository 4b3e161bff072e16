/*
 * Builds the Prometheus text for imacache. gather_metrics attaches to the cache read-only, takes
 * one copy of its meta block and feeds it to cache_metrics, then adds the kernel's signing flag
 * and the last verify run's figures. Exposition is the text builder every family goes through. The
 * cache figures appear only when a copy was taken. cache_present and signing_enabled are written
 * either way, and so are the verify figures once a verify state exists.
 */
#include "metrics.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>

#include "cli.h"
#include "inspect/block_report.h"
#include "inspect/kernel_view.h"
#include "verify_state.h"

namespace imacli {
namespace {

using imacache::BlockState;

// A fixed list, so every state gets a sample even at zero (the map's operator[] inserts 0), and
// the label order stays the same from run to run.
constexpr BlockState kCountedStates[] = {BlockState::written, BlockState::sealed,  BlockState::missing,
                                         BlockState::corrupt, BlockState::deleted, BlockState::stray};

class Exposition {
 public:
  // HELP and TYPE precede a family's samples, as the format requires. sample then appends
  // "name{labels} value", or "name value" when there are no labels.
  void family(const char *name, const char *type, const char *help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const char *name, uint64_t value, const std::string &labels = {}) {
    text_ += name + (labels.empty() ? std::string() : "{" + labels + "}") + " " + std::to_string(value) + "\n";
  }
  void one(const char *name, const char *type, const char *help, uint64_t value) {
    family(name, type, help);
    sample(name, value);
  }
  // Moves the text out, so it is called once, after the last family.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

void cache_metrics(Exposition &out, const ima_cache_meta &m) {
  out.one("imacache_last_recorded_block", "gauge", "Kernel block number of the last chunk recorded in the cache.",
          m.last_recorded_block);
  out.one("imacache_last_recorded_event", "gauge", "Number of the last event recorded in the cache.",
          m.last_recorded_event);
  out.one("imacache_write_block", "gauge", "Number of the cache block being written (0 to 199).", m.cur_write_block);

  std::map<BlockState, uint64_t> states;
  uint64_t events = 0;
  // Each of the IMA_CACHE_BLOCK_COUNT blocks is inspected with no digest computed. Events of
  // deleted blocks are left out of the total because readers do not serve them.
  for (uint32_t block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
    const auto report = imacache::inspect_block(m, static_cast<uint8_t>(block), imacache::DigestCheck::skip);
    ++states[report.state];
    if (report.state != BlockState::deleted) events += m.blocks[block].event_count;
  }
  out.one("imacache_events", "gauge", "Events held in the cache blocks that readers serve.", events);
  out.one("imacache_duplicate_events", "gauge", "Duplicate-name events counted over the cache.", m.total_dup_events);
  out.family("imacache_blocks", "gauge",
             "Cache blocks by state, from the meta block and the block headers (verify checks the digests).");
  for (const BlockState state : kCountedStates) {
    out.sample("imacache_blocks", states[state], std::string("state=\"") + imacache::block_state_name(state) + "\"");
  }
  out.one("imacache_cache_size_bytes", "gauge", "Bytes of disk the cache block files take.", m.cache_size);
  out.one("imacache_deleted_blocks", "gauge", "Cache blocks found damaged or lost and passed over by readers.",
          m.deleted_block_count);
  out.one("imacache_cron_runs_total", "counter", "Runs of the cron drain.", m.cron_runs);
  out.one("imacache_cron_success_total", "counter", "Cron drain runs in which the cache refused no block.",
          m.cron_success);
  out.one("imacache_cron_failures_total", "counter", "Cron drain runs in which the cache refused a block.", m.cron_fail);
  out.one("imacache_cron_runs_without_update_total", "counter", "Cron drain runs that read no events.",
          m.cron_without_update);
  out.one("imacache_cron_events_total", "counter", "Events read by the cron drain over all runs (32-bit, wraps).",
          m.cron_total_events);
  out.one("imacache_cron_duration_seconds_total", "counter",
          "Summed run time of the cron drain runs, from the first run that read events on.", m.cron_total_time);
  out.one("imacache_cron_average_duration_seconds", "gauge", "Average run time of the cron drain runs that read events.",
          m.cron_avg_time);
}

void verify_metrics(Exposition &out) {
  const std::optional<VerifyState> state = load_verify_state();
  if (!state) return;  // never verified: no figures rather than false zeros
  out.one("imacache_verify_last_run_timestamp_seconds", "gauge", "When `imacache verify` last ran.",
          static_cast<uint64_t>(state->time));
  out.one("imacache_verify_chunks", "gauge", "Chunks the last `imacache verify` read.", state->chunks);
  out.one("imacache_verify_signatures_verified", "gauge", "Chunk signatures the last `imacache verify` verified.",
          state->signatures);
  out.family("imacache_verify_findings", "gauge", "Findings of the last `imacache verify`, by kind.");
  // Every finding kind is printed, absent ones as 0, so a series does not vanish when a kind stops
  // being found.
  for (const FindingKind kind : kFindingKinds) {
    const auto found = state->findings.find(kind);
    out.sample("imacache_verify_findings", found != state->findings.end() ? found->second : 0,
               std::string("kind=\"") + finding_kind_name(kind) + "\"");
  }
}

}  // namespace

Metrics gather_metrics() {
  Exposition out;
  std::optional<imacache::InspectedMeta> cache;
  // Any attach or snapshot failure leaves meta null; a failed snapshot is reported as a damaged
  // meta block (65).
  int status = attach_cache(cache);
  std::unique_ptr<ima_cache_meta> meta;
  if (status == kOk) {
    meta = snapshot_of(*cache);
    if (!meta) status = kDamagedMeta;
  }
  // The value is 1 only when a consistent copy was taken, so a cache that exists but cannot be
  // read reports 0.
  out.one("imacache_cache_present", "gauge", "Whether the node's IMA cache could be read (1) or not (0).",
          meta ? 1 : 0);
  if (meta) cache_metrics(out, *meta);
  out.one("imacache_signing_enabled", "gauge", "Whether the kernel signs its IMA blocks (1) or not (0).",
          imacache::kernel_signs().value_or(false) ? 1 : 0);
  verify_metrics(out);
  // A node without a cache is a state to report, not a failure of the report.
  return Metrics{status == kNoCache ? kOk : status, out.take()};
}

}  // namespace imacli
