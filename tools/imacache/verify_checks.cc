/*
 * Checks a read-only copy of the cache in two passes and gathers every problem as a Finding in one
 * VerifyReport. check_blocks inspects each block's state and digest and decides which blocks are
 * walkable, meaning their records should be read, and where each one's chunk sequence should
 * start. check_chunks then walks the chunk records of those blocks. Each record is checked for its
 * place, its signed block number, canonical form, its signature and the hash link to the chunk
 * before it, and holes left at the end of each block are reported last. Two pieces of state are
 * carried along the walk: the per-block next expected sequence in progress_, and the previous
 * chunk's sequence and chain digest. A Verifier is meant to run once, since run moves its report
 * out.
 */
#include "verify_checks.h"

#include <algorithm>
#include <array>
#include <span>
#include <cstring>
#include <string>

#include "cache/meta_block.h"
#include "chunk_signatures.h"
#include "inspect/block_report.h"
#include "inspect/chunk_walk.h"
#include "inspect/kernel_view.h"
#include "kernel/canonical_form.h"
#include "kernel/kernel_block.h"
#include "store/chain_digest.h"

namespace imacli {
namespace {

using imacache::BlockReport;
using imacache::BlockState;
using imacache::StartupAction;

// Joins two event numbers with a dash, for example 5 and 8 give "5-8".
std::string range(uint64_t first, uint64_t last) { return std::to_string(first) + "-" + std::to_string(last); }

// Chunk sequence numbers start at 1 and are the same numbers as kernel blocks. Were a chunk 4
// events, sequence 1 would cover events 1-4 and sequence 3 would cover events 9-12.
uint64_t first_event_of_chunk(uint32_t seq) { return uint64_t{seq - 1} * IMA_CACHE_EVENTS_PER_CHUNK + 1; }
uint64_t last_event_of_chunk(uint32_t seq) { return uint64_t{seq} * IMA_CACHE_EVENTS_PER_CHUNK; }

// Returns an empty string for StartupAction::none, so the finding text then ends after its "; ".
std::string startup_text(const BlockReport &report, uint8_t block) {
  switch (report.startup) {
    case StartupAction::mark_deleted:
      return "start-up validation would pass it over as deleted (events " +
             range(imacache::first_event_of_block(block), imacache::last_event_of_block(block)) + ")";
    case StartupAction::reset_to:
      return "start-up validation would remove it and drain its chunks again from the kernel";
    case StartupAction::remove: return "start-up validation would remove it";
    case StartupAction::undetermined: return "start-up validation cannot tell its state and leaves it";
    case StartupAction::none: break;
  }
  return {};
}

// Each block's findings are added before any chunk finding, in block order and then in walk order,
// so the report reads in that order.
class Verifier {
 public:
  // Whether signatures are checked is decided only by whether a checker is given, and the report's
  // signing flag records the same choice.
  Verifier(const ima_cache_meta &meta, SignatureChecker *signatures) : meta_(meta), signatures_(signatures) {
    report_.signing = signatures != nullptr;
  }

  // check_blocks has to come first, because check_chunks relies on the walkable flags and starting
  // sequences it sets.
  VerifyReport run() {
    check_blocks();
    check_chunks();
    return std::move(report_);
  }

 private:
  struct BlockProgress {
    // walkable is cleared again when a block's first record cannot be read, and that also keeps
    // the block out of the end-of-block hole check.
    bool walkable = false;            // its state checked out: its records are expected
    // next_seq holds the lowest sequence still acceptable in this block. A record below it counts
    // as repeated, and a record above it means a hole.
    uint32_t next_seq = 0;            // the chunk expected next in it
  };

  // startup comes after text here but before it in Finding, so the push below swaps the two.
  void add(FindingKind kind, std::optional<unsigned> block, std::optional<uint64_t> first,
           std::optional<uint64_t> last, std::string text, std::string startup = {}) {
    report_.findings.push_back(Finding{kind, block, first, last, std::move(startup), std::move(text)});
  }

  // Only written and sealed blocks add to report_.blocks. A corrupt block whose header still reads
  // is walked but not counted, and unused blocks produce no finding at all.
  void check_blocks() {
    for (uint32_t block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
      const auto b = static_cast<uint8_t>(block);
      const BlockReport report = imacache::inspect_block(meta_, b, imacache::DigestCheck::check);
      const uint64_t first = imacache::first_event_of_block(block);
      const uint64_t last = imacache::last_event_of_block(block);
      const std::string name = "block " + std::to_string(block);
      switch (report.state) {
        case BlockState::unused: break;
        case BlockState::written:
        case BlockState::sealed:
          ++report_.blocks;
          progress_[block].walkable = true;
          progress_[block].next_seq = imacache::first_chunk_of_block(block);
          break;
        case BlockState::deleted:
          add(FindingKind::deleted_block, block, first, last,
              name + ": deleted earlier as damaged or lost; events " + range(first, last) + " are gone");
          break;
        case BlockState::missing:
        case BlockState::corrupt:
        case BlockState::stray: {
          const FindingKind kind = report.state == BlockState::missing ? FindingKind::missing_block
                                   : report.state == BlockState::stray ? FindingKind::stray_block
                                                                       : FindingKind::damaged_block;
          // A stray block lies beyond the write block, so it has no event range and its first and
          // last are left empty.
          add(kind, block, report.state == BlockState::stray ? std::nullopt : std::optional(first),
              report.state == BlockState::stray ? std::nullopt : std::optional(last),
              name + " (" + report.path + "): " + imacache::block_state_name(report.state) + ", " + report.reason +
                  "; " + startup_text(report, b),
              imacache::startup_action_name(report.startup));
          // A damaged block's records are still read: what else is wrong in it shows too.
          if (report.state == BlockState::corrupt && report.header_read) {
            progress_[block].walkable = true;
            progress_[block].next_seq = imacache::first_chunk_of_block(block);
          }
          break;
        }
      }
    }
  }

  // The last chunk a block is expected to hold, by the snapshot: a whole
  // block before the write block, up to the last recorded chunk in it.
  uint32_t expected_last_seq(uint32_t block) const {
    const uint32_t last = imacache::last_chunk_of_block(block);
    if (block < meta_.cur_write_block) return last;
    return std::min(last, meta_.last_recorded_block);
  }

  // Turns a range of missing chunk sequences into the events they cover; for example, sequences
  // 2-3 become first_event_of_chunk(2) through last_event_of_chunk(3).
  void hole(uint32_t block, uint32_t from_seq, uint32_t to_seq, const std::string &where) {
    add(FindingKind::chain_hole, block, first_event_of_chunk(from_seq), last_event_of_chunk(to_seq),
        "block " + std::to_string(block) + ": events " + range(first_event_of_chunk(from_seq), last_event_of_chunk(to_seq)) +
            " (kernel blocks " + std::to_string(from_seq) + "-" + std::to_string(to_seq) + ") are missing " + where);
  }

  // The chunk's sequence number when its record stands where it belongs.
  std::optional<uint32_t> placed_seq(const imacache::ChunkVisit &visit) {
    const int64_t start = visit.record->start_event;
    const std::string where = "block " + std::to_string(visit.block) + ", record at offset " + std::to_string(visit.offset);
    // A start event must be one past a multiple of the chunk size and must fall below the kernel
    // block count. Were a chunk 4 events, 9 would pass as sequence 3, while 10 or 0 would be
    // refused.
    if (start < 1 || (start - 1) % IMA_CACHE_EVENTS_PER_CHUNK != 0 ||
        (start - 1) / IMA_CACHE_EVENTS_PER_CHUNK >= IMA_CACHE_KERNEL_BLOCK_COUNT) {
      add(FindingKind::record_order, visit.block, std::nullopt, std::nullopt,
          where + ": start event " + std::to_string(start) + " is not a chunk's first event");
      return std::nullopt;
    }
    const auto seq = static_cast<uint32_t>((start - 1) / IMA_CACHE_EVENTS_PER_CHUNK + 1);
    if (imacache::block_of_chunk(seq) != visit.block) {
      add(FindingKind::record_order, visit.block, first_event_of_chunk(seq), last_event_of_chunk(seq),
          where + ": holds events " + range(first_event_of_chunk(seq), last_event_of_chunk(seq)) +
              ", which belong to block " + std::to_string(imacache::block_of_chunk(seq)));
      return std::nullopt;
    }
    BlockProgress &progress = progress_[visit.block];
    // next_seq is left as it is, so a repeated chunk does not move the expected position
    // backwards.
    if (seq < progress.next_seq) {
      add(FindingKind::record_order, visit.block, first_event_of_chunk(seq), last_event_of_chunk(seq),
          where + ": events " + range(first_event_of_chunk(seq), last_event_of_chunk(seq)) +
              " come again or out of order");
      return std::nullopt;
    }
    // The hole is reported, and the walk then carries on from the chunk found, so a single gap
    // gives a single finding.
    if (seq > progress.next_seq) hole(visit.block, progress.next_seq, seq - 1, "before " + where);
    progress.next_seq = seq + 1;
    return seq;
  }

  // A chunk's chain digest has to equal the hash the meta keeps for the next kernel block. With no
  // next block recorded there is nothing to compare, and the link is not counted.
  void check_link(uint32_t seq, const imacache::ChainDigest &digest) {
    if (seq + 1 > meta_.last_recorded_block) return;
    const auto carried = imacache::kernel_block_hash(meta_, seq + 1);
    ++report_.links;
    // A missing stored hash counts as a break, and the link is counted as checked all the same.
    if (!carried || std::memcmp(carried->data(), digest.data(), digest.size()) != 0) {
      add(FindingKind::chain_break, imacache::block_of_chunk(seq), first_event_of_chunk(seq), last_event_of_chunk(seq + 1),
          "hash chain broken between kernel blocks " + std::to_string(seq) + " and " + std::to_string(seq + 1));
    }
  }

  // Kernel block 0 is not cached, but the chain starts from it.
  void check_boot_link() {
    // Skipped when nothing is recorded or block 0 is not walked, since kernel block 1, the first
    // link of the chain, lives in block 0.
    if (meta_.last_recorded_block < 1 || !progress_[0].walkable) return;
    std::string why;
    const auto boot = imacache::read_boot_aggregate_block(why);
    if (!boot) return;  // the kernel no longer exports it: nothing to link from
    const auto carried = imacache::kernel_block_hash(meta_, 1);
    ++report_.links;
    if (!carried || std::memcmp(carried->data(), boot->digest.data(), boot->digest.size()) != 0) {
      add(FindingKind::chain_break, 0u, 1u, last_event_of_chunk(1),
          "hash chain broken between the boot aggregate (kernel block 0) and kernel block 1");
    }
  }

  // The checks are independent, so a single record can give several findings. Sequence placement
  // goes first because the later checks need its sequence.
  void check_record(const imacache::ChunkVisit &visit) {
    ++report_.chunks;
    progress_bar_.step();
    const std::optional<uint32_t> seq = placed_seq(visit);
    const std::string chunk = seq ? "kernel block " + std::to_string(*seq) + " (events " +
                                        range(first_event_of_chunk(*seq), last_event_of_chunk(*seq)) + ")"
                                  : "the chunk at event " + std::to_string(visit.record->start_event);
    const auto first = seq ? std::optional(first_event_of_chunk(*seq)) : std::nullopt;
    const auto last = seq ? std::optional(last_event_of_chunk(*seq)) : std::nullopt;

    const imacache::UniqueSignedBlock message = imacache::unpack_signed_block(
        std::span<const uint8_t>(visit.record->block_data.data, visit.record->block_data.len));
    // The signed block number is compared only when the record is placed and its data unpacks to a
    // block. A number that is absent is reported as "(none)".
    if (seq && message && message->block != nullptr &&
        (!message->block->has_block_number || message->block->block_number != static_cast<int32_t>(*seq))) {
      add(FindingKind::block_number, visit.block, first, last,
          chunk + ": signed as kernel block " +
              (message->block->has_block_number ? std::to_string(message->block->block_number) : std::string("(none)")));
    }
    const imacache::ChainDigestResult digest = imacache::chain_digest(*visit.record);
    if (digest.status != imacache::ChainDigestStatus::computed ||
        !imacache::is_canonical_signed_block({visit.record->block_data.data, visit.record->block_data.len})) {
      add(FindingKind::kernel_block, visit.block, first, last, chunk + ": not a kernel block in canonical form");
    }
    if (signatures_ != nullptr) {
      const SignatureOutcome outcome = signatures_->check(*visit.record);
      if (outcome == SignatureOutcome::verified) {
        ++report_.signatures;
      } else {
        add(outcome == SignatureOutcome::failed ? FindingKind::signature : FindingKind::signature_unverified,
            visit.block, first, last, "signature of " + chunk + ": " + signature_outcome_text(outcome));
      }
    }
    // A link is checked only between chunks that follow each other directly. A hole, a misplaced
    // record or a digest that could not be computed breaks the run, so no false break is reported
    // across it.
    if (seq && previous_seq_ && *previous_seq_ + 1 == *seq) check_link(*previous_seq_, previous_digest_);
    previous_seq_ = digest.status == imacache::ChainDigestStatus::computed ? seq : std::nullopt;
    // The digest is kept whatever its status, but it is read only when previous_seq_ is set, and
    // that needs a computed digest.
    previous_digest_ = digest.digest;
  }

  // The progress bar's total counts only whole chunks from each walkable block's event_count.
  void check_chunks() {
    check_boot_link();
    uint64_t expected = 0;
    for (uint32_t block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
      if (progress_[block].walkable) expected += meta_.blocks[block].event_count / IMA_CACHE_EVENTS_PER_CHUNK;
    }
    progress_bar_.reset(expected);
    imacache::walk_chunks(meta_, 0, [&](const imacache::ChunkVisit &visit) {
      // Records of blocks that are not walkable are passed over silently, because the block
      // finding already covers them.
      if (!progress_[visit.block].walkable) return imacache::WalkStep::go_on;
      if (visit.record != nullptr) {
        check_record(visit);
        return imacache::WalkStep::go_on;
      }
      // After an unreadable record the next record cannot be linked to the one before it.
      previous_seq_.reset();
      if (visit.offset == 0) {
        progress_[visit.block].walkable = false;  // its block finding says why
      } else {
        add(FindingKind::unreadable_record, visit.block, std::nullopt, std::nullopt,
            "block " + std::to_string(visit.block) + ": record at offset " + std::to_string(visit.offset) + ": " +
                visit.damage);
      }
      return imacache::WalkStep::go_on;
    });
    // Records cut from the end of a block leave no later record to show the hole.
    for (uint32_t block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
      const BlockProgress &progress = progress_[block];
      if (!progress.walkable) continue;
      const uint32_t last = expected_last_seq(block);
      if (progress.next_seq <= last) hole(block, progress.next_seq, last, "at the end of the block");
    }
  }

  const ima_cache_meta &meta_;
  SignatureChecker *signatures_;
  VerifyReport report_;
  // progress_ is indexed by block number; it is filled by check_blocks and advanced by placed_seq.
  std::array<BlockProgress, IMA_CACHE_BLOCK_COUNT> progress_{};
  std::optional<uint32_t> previous_seq_;
  imacache::ChainDigest previous_digest_{};
  Progress progress_bar_{"verifying chunks", 0};
};

}  // namespace

// The meta and the checker are only borrowed, and the caller keeps them alive for the duration of
// this call.
VerifyReport verify_cache(const ima_cache_meta &meta, SignatureChecker *signatures) {
  return Verifier(meta, signatures).run();
}

}  // namespace imacli
