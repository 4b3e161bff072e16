// The hash chain through the cache: kernel block n + 1 carries the digest
// of kernel block n, kept per chunk in the meta block's kernel_block_hash
// table, so every cached chunk whose successor is cached too can be checked.
//
// Each comparison is aligned by the chunks' own numbers (a record's
// start_event gives its kernel block), not by how many chunks the reader
// has returned: the reader passes over deleted blocks, and a record it
// cannot read still occupies its place. Chunk n is compared only when the
// chunk read right after it is n + 1. A chunk that could not be read is
// reported either way: when the reader resumes elsewhere, with every chunk
// of its block up to where it resumed, since no reader gets at them.
//
// The chain has no silent holes: a record whose number skips the one
// expected (the next of its block, the first of a block entered, up to the
// last recorded chunk at the end) is reported with the chunks missing in
// between; only blocks in the deleted list, reported as such, are passed
// over in silence. And a chunk stands only for what was signed in its
// place: one whose bytes are not the kernel's packing of its block, or
// whose block carries another number than the chunk's, is reported with its
// own events.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "kernel/canonical_form.h"
#include "kernel/chunk_binding.h"
#include "reader/cursor.h"
#include "store/block_reading.h"
#include "store/chain_digest.h"
#include "store/deferred_check.h"
#include "store/validation.h"
#include "store/walk_cursor.h"

namespace imacache {
namespace {

constexpr const char *kWalk = "validate_all_chunks";

// The last chunk read, waiting for its successor to be read.
struct Link {
  std::optional<uint32_t> seq;  // its chunk sequence number, when known
  ChainDigest digest;           // zero for a chunk that could not be read
  uint8_t block;                // where the reader found it
  uint32_t offset;
  bool unreadable;              // the record failed to read or decode
  bool reported;                // already reported for what it holds
};

// The chunk sequence number a decoded record names, when it is a proper
// chunk start (1000 k + 1).
std::optional<uint32_t> seq_of_start_event(int64_t start_event) {
  if (start_event < 1 || (start_event - 1) % MAX_IMA_EVENTS != 0) return std::nullopt;
  const int64_t seq = (start_event - 1) / MAX_IMA_EVENTS + 1;
  if (!is_kernel_block(static_cast<uint32_t>(std::min<int64_t>(seq, UINT32_MAX)))) return std::nullopt;
  return static_cast<uint32_t>(seq);
}

// The number of the record the cursor stands on, from where it stands: the
// one after the previous record of the same block, or the first of a block
// just entered.
std::optional<uint32_t> seq_at_cursor(const WalkCursor &cursor, const std::optional<Link> &previous) {
  if (previous && previous->seq && previous->block == cursor.block()) {
    const uint32_t seq = *previous->seq + 1;
    if (seq > last_chunk_of_block(cursor.block())) return std::nullopt;
    return seq;
  }
  if (cursor.is_open() && cursor.offset() == BLOCK_HEADER_SIZE) return first_chunk_of_block(cursor.block());
  return std::nullopt;
}

// Raises the events of chunks `first_seq` to `last_seq` as corrupt.
void report_corrupt(uint8_t block, uint32_t first_seq, uint32_t last_seq) {
  const uint32_t first = (first_seq - 1) * MAX_IMA_EVENTS + 1;
  const uint32_t last = last_seq * MAX_IMA_EVENTS;
  (void)update_block_integrity_data(block, first);
  char text[50];
  std::snprintf(text, sizeof text, "%d - %d", static_cast<int>(first), static_cast<int>(last));
  IMA_RAISE(ima_disk_corrupt_chunk, text);
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "ERROR: corrupted chunk found");
}

// What the walk shows (lines, messages, statistics) waits while the check
// of the block the cursor has entered is still running: it goes out in
// order once the block passed, and is dropped when it failed, because the
// failed open would have ended the walk before any of it.
class Findings {
 public:
  explicit Findings(const DeferredCheck &check) : check_(check) {}
  void emit(std::function<void()> finding) {
    if (check_.pending()) {
      held_.push_back(std::move(finding));
    } else {
      finding();
    }
  }
  void flush() {
    for (const std::function<void()> &finding : held_) finding();
    held_.clear();
  }
  void drop() { held_.clear(); }

 private:
  const DeferredCheck &check_;
  std::vector<std::function<void()>> held_;
};

// Compares `link` with the hash its successor carries and shows the result.
// A successor on disk that the meta block does not count yet (an append
// between its digest and its count, or killed there) has no hash stored:
// the link waits for a later walk. Returns last_recorded_event, read in the
// same hold.
uint64_t check_link(const Link &link, Findings &findings) {
  bool matches = false;
  bool counted = false;
  uint64_t last_event = 0;
  {
    const MetaReadGuard hold;
    last_event = g_meta->last_recorded_event;
    counted = uint64_t{*link.seq + 1} * MAX_IMA_EVENTS <= last_event;
    const auto expected = kernel_block_hash(*g_meta, *link.seq + 1);
    matches = expected && std::memcmp(expected->data(), link.digest.data(), link.digest.size()) == 0;
  }
  if (!counted) {
    findings.emit([link] {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u not checked: its successor is not counted yet", *link.seq);
    });
    return last_event;
  }
  findings.emit([matches, link] {
    if (matches) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "Valid Chunk\n");
    } else if (link.reported) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u does not chain either", *link.seq);
    } else {
      report_corrupt(link.block, *link.seq, *link.seq);
    }
  });
  return last_event;
}

// Chunks `first` to `last` of `block` stand in no record.
void report_missing(uint8_t block, uint32_t first, uint32_t last) {
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "no record of chunks %u to %u in block %u", first, last, block);
  report_corrupt(block, first, last);
}

// The chunks no record stands for between chunk `after` (read in block
// `from`; 0: none read before) and chunk `seq` read next in block `to`:
// the rest of `from` when the reader left it, and the start of `to`, one
// range when the blocks are neighbours. Blocks passed over between them are
// deleted ones. False when nothing is missing.
bool report_skipped(uint8_t from, uint32_t after, uint8_t to, uint32_t seq) {
  if (after != 0 && from == to) {
    if (seq <= after + 1) return false;
    report_missing(to, after + 1, seq - 1);
    return true;
  }
  const bool tail = after != 0 && after < last_chunk_of_block(from);
  const bool head = seq > first_chunk_of_block(to);
  if (tail && head && to == from + 1) {
    report_missing(from, after + 1, seq - 1);
  } else {
    if (tail) report_missing(from, after + 1, last_chunk_of_block(from));
    if (head) report_missing(to, first_chunk_of_block(to), seq - 1);
  }
  return tail || head;
}

// Checks what a chunk holds against its place: the kernel's packed form,
// and the signed number (`signed_number`, from its unpacking) against the
// chunk's own. True when it was reported.
bool check_own(const RecordFacts &chunk, uint32_t seq, std::optional<int32_t> signed_number, uint8_t block,
               Findings &findings) {
  if (!chunk.canonical) {
    findings.emit([seq, block] {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u is not in the kernel's packed form", seq);
      report_corrupt(block, seq, seq);
    });
    return true;
  }
  const std::optional<int64_t> own = kernel_block_of_chunk(chunk.start_event);
  if (own && signed_number && *own == *signed_number) return false;
  const int number = signed_number.value_or(-1);
  findings.emit([seq, block, number] {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u holds kernel block %d", seq, number);
    report_corrupt(block, seq, seq);
  });
  return true;
}

// At the end of the data: chunks recorded as cached beyond the last one
// read, in its block, stand in no record. `recorded` is the last recorded
// event as the walk began (every chunk it counts was on disk by then).
void report_missing_tail(uint8_t block, uint32_t furthest, uint64_t recorded) {
  {
    const MetaReadGuard hold;
    // A copy: the packed field is no place for a reference. A reset since takes them back.
    recorded = std::min(recorded, uint64_t{g_meta->last_recorded_event});
  }
  const auto last = static_cast<uint32_t>(std::min<uint64_t>(recorded / MAX_IMA_EVENTS, last_chunk_of_block(block)));
  if (last > furthest) report_missing(block, furthest + 1, last);
}

// An unreadable chunk the walk cannot compare: reported with the chunks of
// its block that no reader reaches, those before `resumed_at` (the next
// chunk read) or, at the end of the walk, up to the last recorded one.
void report_unreadable(const Link &link, std::optional<uint32_t> resumed_at) {
  uint32_t last = last_chunk_of_block(link.block);
  if (resumed_at && *resumed_at > *link.seq) {
    last = std::min(last, *resumed_at - 1);
  } else {
    uint32_t recorded = 0;
    {
      const MetaReadGuard hold;
      recorded = g_meta->last_recorded_block;
    }
    last = std::min(last, std::max(recorded, *link.seq));
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunks %u to %u cannot be read", *link.seq, last);
  report_corrupt(link.block, *link.seq, last);
}

uint64_t last_recorded_event() {
  const MetaReadGuard hold;
  return g_meta->last_recorded_event;
}

enum class Next { go_on, stop };

void log_unpack_fail(Findings &findings) {
  findings.emit([] { IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "ERROR: Signed block unpack fail\n"); });
}

// The digest of a chunk just read, as the chain sees it: `kept` when the
// record holds no signed block. `signed_number` receives the number its
// block was signed with, when it unpacked. Allocation and packing failures
// end the walk.
Next digest_of(int read, const RecordFacts &record, bool first, ChainDigest &digest,
               std::optional<std::optional<int32_t>> &signed_number, Findings &findings) {
  signed_number.reset();
  if (read != 1) {
    digest = {};
    if (!first) log_unpack_fail(findings);
    return Next::go_on;
  }
  if (first && !record.has_data) return Next::go_on;
  const ChainDigestResult &result = record.chain;
  switch (result.status) {
    case ChainDigestStatus::computed:
      digest = result.digest;
      signed_number = result.block_number;
      return Next::go_on;
    case ChainDigestStatus::not_unpacked:
      log_unpack_fail(findings);
      return Next::go_on;
    case ChainDigestStatus::no_memory:
      findings.emit([] { IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "ERROR: Failled to allocate buffer\n"); });
      return Next::stop;
    case ChainDigestStatus::not_packed:
      findings.emit([] { IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "ERROR: Failed to pack signed ima block\n"); });
      return Next::stop;
  }
  return Next::stop;
}

// The block checks of the blocks the cursor enters run beside the walk's
// own work on their chunks (see Findings).
class ChainWalk {
 public:
  explicit ChainWalk(const BlockReadings *readings) : cursor_(readings) {}

  int run() {
    const int result = walk();
    // A check still running decides whether the walk's last findings count.
    if (!settle()) return 0;
    return result;
  }

 private:
  // Resolves the pending check: true when the block passed (what was held
  // goes out), false when it failed (what was held is dropped).
  bool settle() {
    if (!check_.pending()) return true;
    const bool valid = cursor_.settle(check_);
    if (valid) {
      findings_.flush();
    } else {
      findings_.drop();
    }
    return valid;
  }

  int next(RecordFacts &record) {
    const int read = cursor_.next(record, check_, [this] { return settle(); });
    return read == ChunkCursor::kCheckFailed ? 0 : read;
  }

  // The chunk just read, checked against its place, as the link the next
  // one is compared with.
  Next take(int read, const RecordFacts &record, std::optional<uint32_t> seq, bool first, Link &link) {
    ChainDigest digest{};
    std::optional<std::optional<int32_t>> signed_number;
    if (digest_of(read, record, first, digest, signed_number, findings_) == Next::stop) return Next::stop;
    const bool reported = signed_number && seq && check_own(record, *seq, *signed_number, cursor_.block(), findings_);
    link = Link{seq, digest, cursor_.block(), cursor_.offset(), read != 1, reported};
    if (seq && *seq > furthest_) furthest_ = *seq;
    return Next::go_on;
  }

  // What lies between `previous` and the chunk `seq` read after it, when it
  // is not its successor.
  void between(const Link &previous, std::optional<uint32_t> seq) {
    const uint8_t block = cursor_.block();
    if (previous.seq && previous.unreadable) {
      findings_.emit([previous, seq, block] {
        report_unreadable(previous, seq);
        if (seq && block != previous.block) {
          (void)report_skipped(previous.block, last_chunk_of_block(previous.block), block, *seq);
        }
      });
    } else if (previous.seq && seq) {
      findings_.emit([previous, seq, block] {
        if (*seq <= *previous.seq) {
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u found after chunk %u, out of its place", *seq,
                     *previous.seq);
        } else if (!report_skipped(previous.block, *previous.seq, block, *seq)) {
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u not checked: its successor is not cached",
                     *previous.seq);
        }
      });
    } else if (previous.seq) {
      findings_.emit([previous] {
        IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u not checked: its successor is not cached",
                   *previous.seq);
      });
    } else {
      findings_.emit([previous] {
        IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk at block %u offset %u not checked: its number is unknown",
                   previous.block, previous.offset);
      });
    }
  }

  int walk() {
    RecordFacts record;
    const uint64_t recorded_at_start = last_recorded_event();

    int read = cursor_.start(record);
    std::optional<uint32_t> seq = read == 1 ? seq_of_start_event(record.start_event) : std::nullopt;
    if (!seq) seq = seq_at_cursor(cursor_, std::nullopt);
    if (read == 1 && seq && cursor_.is_open()) {
      const uint8_t block = cursor_.block();
      const uint32_t first = *seq;
      findings_.emit([block, first] { (void)report_skipped(block, 0, block, first); });
    }
    Link previous{};
    if (take(read, record, seq, true, previous) == Next::stop) return -1;

    uint64_t last_event = last_recorded_event();
    if (last_event == 0) return 0;

    // At most one step per recorded chunk, as a bound on a reader that keeps
    // failing in place.
    bool at_end = false;
    for (uint64_t step = 1; step * MAX_IMA_EVENTS < last_event + MAX_IMA_EVENTS; ++step) {
      read = next(record);
      if (read == 0) {
        at_end = true;
        break;
      }
      if (read != 1 &&
          (!cursor_.is_open() || (cursor_.block() == previous.block && cursor_.offset() == previous.offset))) {
        findings_.emit([previous] {
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk reader cannot go on after block %u offset %u",
                     previous.block, previous.offset);
        });
        break;
      }
      seq = read == 1 ? seq_of_start_event(record.start_event) : std::nullopt;
      if (!seq) seq = seq_at_cursor(cursor_, previous);

      if (previous.seq && seq && *seq == *previous.seq + 1) {
        last_event = check_link(previous, findings_);
      } else {
        between(previous, seq);
      }

      if (take(read, record, seq, false, previous) == Next::stop) return -1;
      // Chunks appended while the walk runs are left to the next walk.
      if (seq && uint64_t{*seq - 1} * MAX_IMA_EVENTS >= last_event) break;
    }
    if (previous.seq && previous.unreadable) {
      findings_.emit([previous] { report_unreadable(previous, std::nullopt); });
    } else if (at_end && furthest_ != 0) {
      const uint8_t block = furthest_block();
      const uint32_t furthest = furthest_;
      findings_.emit([block, furthest, recorded_at_start] { report_missing_tail(block, furthest, recorded_at_start); });
    }
    return 0;
  }

  uint8_t furthest_block() const { return static_cast<uint8_t>((furthest_ - 1) / kChunksPerBlock); }

  // Declared in this order: the cursor's descriptor closes before a check
  // still running is joined.
  DeferredCheck check_;
  Findings findings_{check_};
  WalkCursor cursor_;
  uint32_t furthest_ = 0;  // the highest chunk number read
};

}  // namespace

int validate_all_chunks() {
  if (g_meta == nullptr) return -1;
  end_readings();
  // Under the cache write lock nothing but this process changes the
  // files meanwhile: the block walk's one reading of each block serves
  // the chain walk and the signature check of the same start-up.
  if (!block_readings_on() || !cache_write_lock_held()) {
    (void)validate_all_blocks();
    return ChainWalk(nullptr).run();
  }
  BlockReadings &readings = begin_readings();
  (void)validate_all_blocks_reading(readings);
  return ChainWalk(&readings).run();
}

}  // namespace imacache
