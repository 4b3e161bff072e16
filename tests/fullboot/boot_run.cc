/*
 * Runs a whole boot and gathers its figures and checks into an Outcome. Boot::run first takes the
 * floors that do not depend on size. For each cache size in turn, it publishes kernel blocks and
 * drains them in rounds, each round bracketed by floor measurements and followed by the agent
 * reading along, and then measures at that size. measure adds timing rows, runs the limit's checks
 * at 200 blocks, stops the agent and times a rebuild after a restart. Faults become failed checks
 * rather than stopping the run, and the totals kept in Boot's fields feed the whole-boot rows
 * written at the last size.
 */
#include "boot_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "boot_floors.h"
#include "boot_steps.h"
#include "store/block_format.h"
#include "support/cache/test_cache.h"
#include "support/syslog_capture.h"

namespace fullboot {
namespace {

// The result a drain gives when it refuses a block; check_kernel_block_20001 expects it.
constexpr uint32_t kDrainFailed = 0xFFFFFFFFu;
// 4 MiB expressed in KiB, the unit of the peak figures.
constexpr double kRssLimitKib = 4 * 1024;
constexpr const char *kDrainFailMessage = "IMA_KERNEL_DRAIN_FAIL";

std::string blocks_text(uint32_t blocks) { return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks"); }

void progress(const std::string &line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// One run's state: the node, the syslog capture, the agent that reads along, and the totals
// gathered across rounds for the final rows.
class Boot {
 public:
  explicit Boot(const Settings &settings) : settings_(settings), node_(settings) {}
  Outcome run();

 private:
  void drain_round(uint32_t target);
  void measure(uint32_t blocks);
  void whole_boot_rows();
  void inspection_rows(uint32_t blocks);
  void check_block_199();
  void check_kernel_block_20001();
  double restart(uint32_t blocks);
  void check(const std::string &name, bool passed, const std::string &detail = "");
  // Every fault adds a failed check under the same name, so run can tell whether any fault
  // occurred.
  void fault(const std::string &what) { check("no fault along the way", false, what); }
  size_t drain_fail_messages();

  Settings settings_;
  Node node_;
  imatest::SyslogCapture syslog_;
  Outcome outcome_;
  std::unique_ptr<Agent> agent_;
  double verification_ = 0;  // one ECDSA P-256 verification
  double zero_fill_ = 0;     // one block's reservation and zero fill
  double drain_seconds_ = 0;
  double drain_floor_seconds_ = 0;  // every round's floor, each from what the machine did around it
  double drain_peak_kib_ = 0;
  double slowest_rate_ = 0;  // the machine's SHA-256 rate around the drains
  double fastest_rate_ = 0;
  double fastest_fill_ = 0;  // one block's zero fill around the drains
  double slowest_fill_ = 0;
  double reader_peak_kib_ = 0;
  uint32_t drains_ = 0;
  uint32_t drained_ = 0;  // kernel blocks the cron drains were given
  // The last round: its chunks and its drain.
  uint32_t round_first_ = 1;
  DrainFigures last_drain_;
  double last_drain_floor_ = 0;
};

void Boot::check(const std::string &name, bool passed, const std::string &detail) {
  outcome_.checks.push_back(Check{name, passed, detail});
  if (!passed) std::fprintf(stderr, "FAILED: %s: %s\n", name.c_str(), detail.c_str());
}

size_t Boot::drain_fail_messages() { return syslog_.settled_with(kDrainFailMessage).size(); }

// Publishes up to kernel block `target` and drains it in one cron run;
// the agent then reads along.
void Boot::drain_round(uint32_t target) {
  // Chunk numbers follow kernel block numbers here, so the round's first chunk is the one after
  // the last block drained.
  round_first_ = drained_ + 1;
  // Publishes only what is not yet published, so a target at or below published() publishes
  // nothing.
  if (target > node_.published()) node_.publish(target - node_.published());
  const double rate_before = sha256_rate_now();
  const double fill_before = zero_fill_once(kDisk);
  // Rate and fill are taken before and after the drain, in mirrored order, so their averages
  // describe the machine around it.
  last_drain_ = cron_drain();
  const double fill_after = zero_fill_once(kDisk);
  const double rate_after = sha256_rate_now();
  drained_ = node_.published();
  ++drains_;
  drain_seconds_ += last_drain_.seconds;
  drain_peak_kib_ = std::max(drain_peak_kib_, last_drain_.peak_kib);

  // The round's floor: its digests at the machine's rate around the drain,
  // and a zero fill, timed around it too, for every block it began.
  const double rate = (rate_before + rate_after) / 2;
  slowest_rate_ = slowest_rate_ == 0 ? rate : std::min(slowest_rate_, rate);
  fastest_rate_ = std::max(fastest_rate_, rate);
  const double fill = (fill_before + fill_after) / 2;
  fastest_fill_ = fastest_fill_ == 0 ? fill : std::min(fastest_fill_, fill);
  slowest_fill_ = std::max(slowest_fill_, fill);
  // Counts the blocks this round began. E.g. chunks 401 to 900 span blocks 4 to 8, and 400 % 100
  // == 0 means block 4 began here too, giving 8 - 4 + 1 = 5. Chunks 451 to 950 give 9 - 4 + 0 = 5,
  // blocks 5 to 9.
  const uint32_t created = (drained_ - 1) / kChunksPerBlock - (round_first_ - 1) / kChunksPerBlock +
                           ((round_first_ - 1) % kChunksPerBlock == 0 ? 1 : 0);
  // The floor is the digested bytes at the averaged rate, plus one averaged fill for each block
  // begun.
  last_drain_floor_ =
      static_cast<double>(digested_bytes(node_.cache_dir(), round_first_, drained_)) / rate + created * fill;
  drain_floor_seconds_ += last_drain_floor_;
  const MetaView meta = read_meta();
  // A drain is sound only with no fault text, a result of 0, and the meta block's last recorded
  // block equal to the published count.
  if (!last_drain_.fault.empty() || last_drain_.result != 0 || meta.last_recorded_block != node_.published()) {
    fault("drain to kernel block " + std::to_string(target) + ": result " + std::to_string(last_drain_.result) +
          ", last recorded block " + std::to_string(meta.last_recorded_block) + " " + last_drain_.fault);
  }
  // Made on the first round and kept across rounds until measure stops it.
  if (!agent_) agent_ = std::make_unique<Agent>(node_);
  const Agent::Progress read = agent_->read_along();
  reader_peak_kib_ = std::max(reader_peak_kib_, read.peak_kib);
  // The agent must have reached the chunk after the last published one.
  if (!read.fault.empty() || read.next_chunk != node_.published() + 1) {
    fault("the agent reading along stopped before chunk " + std::to_string(read.next_chunk) + " with " +
          std::to_string(node_.published()) + " cached: " + read.fault);
  }
}

void Boot::measure(uint32_t blocks) {
  progress("at " + blocks_text(blocks) + ": measuring");
  const std::string dir = node_.cache_dir();
  const std::string at = " at " + blocks_text(blocks);
  // Blocks 0 to blocks - 1 are the cache so far; block 0 alone is the floor for a first read.
  const CachePass pass = sha256_pass(dir, 0, blocks);
  const CachePass first_block = sha256_pass(dir, 0, 1);
  const uint32_t chunks = blocks * kChunksPerBlock;

  // Target 1.3: the last round's drain should take at most 1.3 times its floor.
  outcome_.rows.push_back(Row{"drain of the last round (" + std::to_string(drained_ - round_first_ + 1) +
                                  " kernel blocks)" + at,
                              last_drain_.seconds, last_drain_floor_, "s", 1.3});
  const StartUpFigures later = later_start_up();
  outcome_.rows.push_back(Row{"later-process start-up" + at, later.seconds, pass.seconds, "s", 2.0});
  outcome_.rows.push_back(Row{"later-process start-up, CPU time of all threads" + at, later.cpu_seconds, pass.seconds,
                              "s", 0});

  const ReadFigures read = read_back(node_, chunks);
  if (!read.fault.empty()) fault("read-back" + at + ": " + read.fault);
  // Read-back's floor adds one verification per chunk to the hashing pass; the first read's floor
  // is the first block's pass plus one verification, shown in ms.
  outcome_.rows.push_back(
      Row{"read-back, signed" + at, read.seconds, pass.seconds + chunks * verification_, "s", 0});
  outcome_.rows.push_back(Row{"first read (event 1)" + at, read.first_read_seconds * 1000,
                              (first_block.seconds + verification_) * 1000, "ms", 0});
  outcome_.rows.push_back(Row{"drain peak RSS above baseline" + at, last_drain_.peak_kib / 1024, 0, "Mi", 0});
  outcome_.rows.push_back(Row{"reader peak RSS above baseline" + at, read.peak_kib / 1024, 0, "Mi", 0});
  reader_peak_kib_ = std::max(reader_peak_kib_, read.peak_kib);

  // Before the limit's checks and the restart, which may change the files.
  if (blocks == settings_.cache_blocks) {
    whole_boot_rows();
    inspection_rows(blocks);
  }
  // The limit's checks run only when this size is 200 blocks.
  if (blocks == kCacheBlocks) {
    check_block_199();
    check_kernel_block_20001();
  }
  agent_.reset();  // every process stops
  outcome_.rows.push_back(Row{"rebuild after a restart" + at, restart(blocks), pass.seconds, "s", 0});
  // A fresh agent resumes at the next chunk for the sizes still to come; after the last size, none
  // is made.
  if (blocks < settings_.cache_blocks) agent_ = std::make_unique<Agent>(node_, node_.published() + 1);
}

void Boot::check_block_199() {
  const std::string path = node_.cache_dir() + "/ima-cache-199";
  imacache::block_header header{};
  const imatest::Bytes bytes = imatest::read_part(path, 0, sizeof header);
  struct stat st {};
  // A header that cannot be read, or a file that cannot be stat'ed, leaves header and st zeroed,
  // so detail prints zeros and sealed is false.
  const bool read = bytes.size() == sizeof header && stat(path.c_str(), &st) == 0;
  if (read) std::memcpy(&header, bytes.data(), sizeof header);
  const MetaView meta = read_meta();
  // Sealed means a full event count, an end time that is set, and a file exactly its used size
  // long.
  const bool sealed = read && header.event_count == imacache::EVENTS_PER_BLOCK && header.end_time != 0 &&
                      static_cast<uint64_t>(st.st_size) == header.used_size;
  char detail[256];
  std::snprintf(detail, sizeof detail,
                "events %llu, end_time %lld, file %lld of %u bytes used; current write block %u, last recorded "
                "block %u",
                static_cast<unsigned long long>(header.event_count), static_cast<long long>(header.end_time),
                static_cast<long long>(st.st_size), header.used_size, meta.cur_write_block, meta.last_recorded_block);
  // Block 199 must also be the current write block, with kernel block 20000 the last recorded.
  check("block 199 full, sealed and current", sealed && meta.cur_write_block == 199 &&
                                                  meta.last_recorded_block == kKernelBlocks,
        detail);
}

void Boot::check_kernel_block_20001() {
  // Counting messages before and after keeps only the ones this drain logged.
  const size_t told_before = drain_fail_messages();
  node_.publish(1);
  const DrainFigures drain = cron_drain();
  const size_t told = drain_fail_messages() - told_before;
  const MetaView meta = read_meta();
  // The refused block's file must still be where the kernel published it.
  const bool held = access((std::string(kernelsim::kDefaultBlockDir) + std::to_string(kKernelBlocks + 1)).c_str(),
                           F_OK) == 0;
  char detail[256];
  std::snprintf(detail, sizeof detail,
                "drain result 0x%X, last recorded block %u, kernel block 20001 %s, %zu %s message(s) %s", drain.result,
                meta.last_recorded_block, held ? "still held" : "gone", told, kDrainFailMessage,
                drain.fault.c_str());
  check("kernel block 20001 refused, the operator told (" + std::string(kDrainFailMessage) + ")",
        drain.result == kDrainFailed && meta.last_recorded_block == kKernelBlocks && held && told > 0, detail);
}

// Every process stopped: the meta block goes, the next start rebuilds it
// from the files; then the position and, at the last size, a read of the
// whole cache. Returns the rebuilding start-up's seconds.
double Boot::restart(uint32_t blocks) {
  const double seconds = rebuild_start_up();
  const MetaView meta = read_meta();
  const uint32_t chunks = blocks * kChunksPerBlock;
  // The write block index stops at 199: 50 blocks give 50, and 200 give 199.
  const uint8_t current = static_cast<uint8_t>(std::min(blocks, kCacheBlocks - 1));
  char detail[256];
  std::snprintf(detail, sizeof detail,
                "start-up %s, current write block %u (%u due), last recorded block %u (%u), last event %llu", 
                seconds < 0 ? "failed" : "done", meta.cur_write_block, current, meta.last_recorded_block, chunks,
                static_cast<unsigned long long>(meta.last_recorded_event));
  // E.g. at 50 blocks: last recorded block 5000 and last event 5000000; a negative start-up time
  // means the start-up failed.
  const bool position = seconds >= 0 && meta.present && meta.cur_write_block == current &&
                        meta.last_recorded_block == chunks &&
                        meta.last_recorded_event == uint64_t{chunks} * kEventsPerChunk;
  const std::string name = "a restart at " + blocks_text(blocks) + " keeps the whole cache and its position";
  // Below the final size, or when the position is wrong, the whole-cache read is skipped.
  if (!position || blocks != settings_.cache_blocks) {
    check(name, position, detail);
    return seconds;
  }
  const ReadFigures read = read_back(node_, chunks);
  check(name, read.fault.empty(), std::string(detail) + "; read back " + std::to_string(read.chunks) + " chunks " +
                                      read.fault);
  return seconds;
}

// `imacache status` and `imacache blocks` on the cache as it stands, whole
// processes timed by bench/inspect_timing: the median and the slowest run.
void Boot::inspection_rows(uint32_t blocks) {
  if (settings_.inspect_script.empty() || settings_.inspect_tool.empty()) return;
  // The script gets the tool and a run count of 21; output lines not in the expected form are
  // ignored.
  const std::string command = settings_.inspect_script + " " + settings_.inspect_tool + " 21";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    fault("cannot run " + command);
    return;
  }
  char line[512];
  int parsed = 0;
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char name[32] = {};
    double median = 0;
    double slowest = 0;
    if (std::sscanf(line, "imacache %31s median %lf ms slowest %lf ms", name, &median, &slowest) != 3) continue;
    const std::string what = "imacache " + std::string(name) + " at " + blocks_text(blocks);
    // Each parsed line gives two rows against a 100 ms floor with a target of 1.
    outcome_.rows.push_back(Row{what + ", median of 21", median, 100, "ms", 1});
    outcome_.rows.push_back(Row{what + ", slowest of 21", slowest, 100, "ms", 1});
    ++parsed;
  }
  // Exactly two lines are expected, one each for status and blocks.
  if (parsed != 2) fault("bench/inspect_timing gave " + std::to_string(parsed) + " of its 2 lines");
}

// The whole boot's drain beside its floor, first in the table.
void Boot::whole_boot_rows() {
  const std::string dir = node_.cache_dir();
  // Covers the whole cache at its final size; both rows go in front of everything measure added.
  const CachePass pass = sha256_pass(dir, 0, settings_.cache_blocks);
  outcome_.rows.insert(outcome_.rows.begin(),
                       Row{"drain, the whole boot (" + std::to_string(drains_) + " cron runs)", drain_seconds_,
                           drain_floor_seconds_, "s", 1.3});
  outcome_.rows.insert(outcome_.rows.begin() + 1,
                       Row{"one SHA-256 pass over the cache (" + std::to_string(pass.bytes / 1000000) + " MB)",
                           pass.seconds, 0, "s", 0});
  char note[320];
  std::snprintf(note, sizeof note, "floors measured in this run: SHA-256 %.0f MB/s over the cache, %.0f to %.0f MB/s "
                "around the drains; one block's zero fill %.1f ms at the start, %.1f to %.1f ms around the drains; "
                "one ECDSA P-256 verification %.1f us",
                pass.rate() / 1e6, slowest_rate_ / 1e6, fastest_rate_ / 1e6, zero_fill_ * 1e3, fastest_fill_ * 1e3,
                slowest_fill_ * 1e3, verification_ * 1e6);
  outcome_.notes.push_back(note);
}

Outcome Boot::run() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> sizes;
  // Sizes below cache_blocks come first, then cache_blocks itself: 60 gives 1, 50, 60, and the
  // default 200 gives 1, 50, 100, 200.
  for (uint32_t size : {1u, 50u, 100u, 200u}) {
    if (size < settings_.cache_blocks) sizes.push_back(size);
  }
  sizes.push_back(settings_.cache_blocks);
  // Kernel block 1 exists because the Node constructor published it.
  verification_ = verification_seconds(std::string(kernelsim::kDefaultBlockDir) + "1");
  zero_fill_ = zero_fill_seconds(kDisk);

  for (const uint32_t size : sizes) {
    const uint32_t target = size * kChunksPerBlock;
    while (drained_ < target) {
      // Rounds step by round_blocks and end on the size's target: with 500, size 50 drains to 600,
      // 1100, and so on to 4600, then 5000.
      const uint32_t next = std::min(target, drained_ + settings_.round_blocks);
      progress("publishing and draining up to kernel block " + std::to_string(next));
      drain_round(next);
    }
    measure(size);
  }

  // The RSS rows are always added; the checks below run only at the full size.
  outcome_.rows.push_back(Row{"drain peak RSS above baseline, largest of every run", drain_peak_kib_ / 1024, 4, "Mi", 1});
  outcome_.rows.push_back(Row{"reader peak RSS above baseline, largest", reader_peak_kib_ / 1024, 4, "Mi", 1});
  // Memory is a figure of the whole boot, not of its short form in the
  // suite (where a sanitizer's quarantine alone would break the limit).
  if (settings_.cache_blocks == kCacheBlocks) {
    check("drain peak RSS within 4 MiB above baseline in every run", drain_peak_kib_ <= kRssLimitKib,
          std::to_string(drain_peak_kib_ / 1024) + " MiB");
    check("reader peak RSS within 4 MiB above baseline", reader_peak_kib_ <= kRssLimitKib,
          std::to_string(reader_peak_kib_ / 1024) + " MiB");
  }
  // A passing entry is added only when no fault check was recorded.
  if (std::none_of(outcome_.checks.begin(), outcome_.checks.end(),
                   [](const Check &c) { return c.name == "no fault along the way"; })) {
    check("no fault along the way", true);
  }
  outcome_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome_;
}

}  // namespace

bool Outcome::passed() const {
  // No checks at all counts as passed.
  return std::all_of(checks.begin(), checks.end(), [](const Check &c) { return c.passed; });
}

Outcome run_boot(const Settings &settings) {
  Boot boot(settings);
  return boot.run();
}

}  // namespace fullboot
