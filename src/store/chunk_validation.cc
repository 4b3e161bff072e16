// The hash chain through the cache: kernel block n + 1 carries the digest
// of kernel block n, kept per chunk in the meta block's kernel_block_hash
// table, so every cached chunk whose successor is cached too can be checked.
//
// Each comparison is aligned by the chunks' own numbers (a record's
// start_event gives its kernel block), not by how many chunks the reader
// has returned: the reader passes over deleted blocks, and a record it
// cannot read still occupies its place. Chunk n is compared only when the
// chunk read right after it is n + 1; otherwise its successor is not in the
// cache and it is left unchecked (and logged as such). A chunk that could
// not be read is reported either way: when the reader resumes elsewhere,
// with every chunk of its block up to where it resumed, since no reader
// gets at them.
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
#include "reader/cursor.h"
#include "store/chain_digest.h"
#include "store/deferred_check.h"
#include "store/validation.h"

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
std::optional<uint32_t> seq_at_cursor(const ChunkCursor &cursor, const std::optional<Link> &previous) {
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
// Returns last_recorded_event, read in the same hold.
uint64_t check_link(const Link &link, Findings &findings) {
  bool matches = false;
  uint64_t last_event = 0;
  {
    const MetaReadGuard hold;
    const auto expected = kernel_block_hash(*g_meta, *link.seq + 1);
    matches = expected && std::memcmp(expected->data(), link.digest.data(), link.digest.size()) == 0;
    last_event = g_meta->last_recorded_event;
  }
  findings.emit([matches, link] {
    if (matches) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "Valid Chunk\n");
    } else {
      report_corrupt(link.block, *link.seq, *link.seq);
    }
  });
  return last_event;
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
// record holds no signed block. Allocation and packing failures end the walk.
Next digest_of(int read, const ChunkRecord &record, bool first, ChainDigest &digest, Findings &findings) {
  if (read != 1) {
    digest = {};
    if (!first) log_unpack_fail(findings);
    return Next::go_on;
  }
  if (first && record->block_data.len == 0) return Next::go_on;
  const ChainDigestResult result = chain_digest(*record);
  switch (result.status) {
    case ChainDigestStatus::computed:
      digest = result.digest;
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

  int next(ChunkRecord &record) {
    const int read = cursor_.next(record, check_, [this] { return settle(); });
    return read == ChunkCursor::kCheckFailed ? 0 : read;
  }

  int walk() {
    ChunkRecord record;

    int read = cursor_.start(record);
    std::optional<uint32_t> seq = read == 1 ? seq_of_start_event(record->start_event) : std::nullopt;
    if (!seq) seq = seq_at_cursor(cursor_, std::nullopt);
    ChainDigest digest{};
    if (digest_of(read, record, true, digest, findings_) == Next::stop) return -1;
    Link previous{seq, digest, cursor_.block(), cursor_.offset(), read != 1};

    uint64_t last_event = last_recorded_event();
    if (last_event == 0) return 0;

    // At most one step per recorded chunk, as a bound on a reader that keeps
    // failing in place.
    for (uint64_t step = 1; step * MAX_IMA_EVENTS < last_event + MAX_IMA_EVENTS; ++step) {
      read = next(record);
      if (read == 0) break;
      if (read != 1 &&
          (!cursor_.is_open() || (cursor_.block() == previous.block && cursor_.offset() == previous.offset))) {
        findings_.emit([previous] {
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk reader cannot go on after block %u offset %u",
                     previous.block, previous.offset);
        });
        break;
      }
      seq = read == 1 ? seq_of_start_event(record->start_event) : std::nullopt;
      if (!seq) seq = seq_at_cursor(cursor_, previous);

      if (previous.seq && seq && *seq == *previous.seq + 1) {
        last_event = check_link(previous, findings_);
      } else if (previous.seq && previous.unreadable) {
        findings_.emit([previous, seq] { report_unreadable(previous, seq); });
      } else if (previous.seq) {
        findings_.emit([previous] {
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk, "chunk %u not checked: its successor is not cached",
                     *previous.seq);
        });
      } else {
        findings_.emit([previous] {
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kWalk,
                     "chunk at block %u offset %u not checked: its number is unknown", previous.block,
                     previous.offset);
        });
      }

      if (digest_of(read, record, false, digest, findings_) == Next::stop) return -1;
      previous = Link{seq, digest, cursor_.block(), cursor_.offset(), read != 1};
      // Chunks appended while the walk runs are left to the next walk.
      if (seq && uint64_t{*seq - 1} * MAX_IMA_EVENTS >= last_event) break;
    }
    if (previous.seq && previous.unreadable) findings_.emit([previous] { report_unreadable(previous, std::nullopt); });
    return 0;
  }

  // Declared in this order: the cursor's descriptor closes before a check
  // still running is joined.
  DeferredCheck check_;
  Findings findings_{check_};
  ChunkCursor cursor_;
};

int walk_chain() { return ChainWalk().run(); }

}  // namespace

int validate_all_chunks() {
  if (g_meta == nullptr) return -1;
  (void)validate_all_blocks();
  return walk_chain();
}

}  // namespace imacache
