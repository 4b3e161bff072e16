// imacache verify: every check the cache knows, reported rather than
// repaired: block digests, the kernel blocks' hash chain through the cached
// chunks and, when the kernel signs, every chunk's signature.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "cli.h"
#include "commands.h"
#include "imacache/kernel.h"
#include "inspect/inspect.h"
#include "progress.h"
#include "reader/cursor.h"
#include "store/chain_digest.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache verify [--help]\n"
    "\n"
    "Checks the whole cache: each block file's header and SHA-256 digest, the\n"
    "hash chain from each cached kernel block to the next, and, when the kernel\n"
    "signs its blocks, every chunk's signature with the security chip. Blocks\n"
    "that were deleted as damaged count as findings (their events are lost).\n"
    "Start-up validation runs first, as for any client of the library; a block\n"
    "it finds damaged is removed and reported. Prints each finding and a\n"
    "summary; a progress bar on a terminal.\n"
    "\n"
    "exit status: 0 no finding; 1 findings; 2 the library would not start;\n"
    "64 bad usage; 65 damaged meta block; 69 no cache on this node;\n"
    "75 another process is writing the cache, try again; 77 permission denied\n";

struct Tally {
  unsigned findings = 0;
  unsigned blocks = 0;
  uint64_t chunks = 0;
  uint64_t links = 0;
  uint64_t signatures = 0;

  void finding(const std::string &text) {
    std::printf("FINDING: %s\n", text.c_str());
    ++findings;
  }
};

bool in(std::span<const uint8_t> list, uint8_t block) { return std::find(list.begin(), list.end(), block) != list.end(); }

std::string events_of(uint8_t block) {
  return std::to_string(imacache::first_event_of_block(block)) + "-" +
         std::to_string(imacache::last_event_of_block(block));
}

void check_blocks(const ima_cache_meta &before, const ima_cache_meta &meta, Tally &tally) {
  for (const uint8_t block : imacache::deleted_blocks(meta)) {
    if (in(imacache::deleted_blocks(before), block)) {
      tally.finding("block " + std::to_string(block) + ": deleted earlier as damaged or lost; events " +
                    events_of(block) + " are gone");
    } else {
      tally.finding("block " + std::to_string(block) + ": found damaged by start-up validation and removed; events " +
                    events_of(block) + " are gone");
    }
  }
  // A damaged block that validation dropped without deleting it (the write
  // block, which the next drain fills again from the kernel) shows as lost events.
  for (unsigned block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
    if (in(imacache::deleted_blocks(meta), static_cast<uint8_t>(block))) continue;
    if (meta.blocks[block].event_count < before.blocks[block].event_count) {
      tally.finding("block " + std::to_string(block) + ": found damaged by start-up validation and dropped; " +
                    std::to_string(before.blocks[block].event_count - meta.blocks[block].event_count) +
                    " events left the cache");
    }
  }
  for (unsigned block = 0; block <= meta.cur_write_block && block < IMA_CACHE_BLOCK_COUNT; ++block) {
    const imacache::BlockReport report = imacache::inspect_block(meta, static_cast<uint8_t>(block), true);
    switch (report.state) {
      case imacache::BlockState::written:
      case imacache::BlockState::sealed:
        ++tally.blocks;
        break;
      case imacache::BlockState::missing:
      case imacache::BlockState::corrupt:
        tally.finding("block " + std::to_string(block) + " (" + report.path + "): " +
                      imacache::block_state_name(report.state) + ", " + report.reason);
        break;
      case imacache::BlockState::unused:
      case imacache::BlockState::deleted:
        break;
    }
  }
}

std::optional<uint32_t> chunk_seq(const IMACacheChunk &record) {
  if (record.start_event < 1 || (record.start_event - 1) % IMA_CACHE_EVENTS_PER_CHUNK != 0) return std::nullopt;
  const int64_t seq = (record.start_event - 1) / IMA_CACHE_EVENTS_PER_CHUNK + 1;
  if (seq > IMA_CACHE_KERNEL_BLOCK_COUNT) return std::nullopt;
  return static_cast<uint32_t>(seq);
}

// The chunks after `after` and before `seq` that stand in no record, as
// "<first> to <last>", unless they fill blocks in the deleted list
// (reported as such).
std::optional<std::string> skipped(const ima_cache_meta &meta, uint32_t after, uint32_t seq) {
  if (seq <= after + 1) return std::nullopt;
  const uint32_t first = after + 1;
  const uint32_t last = seq - 1;
  const uint32_t per_block = IMA_CACHE_CHUNKS_PER_BLOCK;
  bool whole_deleted_blocks = (first - 1) % per_block == 0 && last % per_block == 0;
  for (uint32_t block = (first - 1) / per_block; whole_deleted_blocks && block <= (last - 1) / per_block; ++block) {
    whole_deleted_blocks = in(imacache::deleted_blocks(meta), static_cast<uint8_t>(block));
  }
  if (whole_deleted_blocks) return std::nullopt;
  return std::to_string(first) + " to " + std::to_string(last);
}

void check_chunks(const ima_cache_meta &meta, bool signing, qom_login &login, Tally &tally) {
  uint64_t expected = 0;
  for (unsigned block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
    if (!in(imacache::deleted_blocks(meta), static_cast<uint8_t>(block))) {
      expected += meta.blocks[block].event_count / IMA_CACHE_EVENTS_PER_CHUNK;
    }
  }
  Progress progress("verifying chunks", expected);
  imacache::ChunkCursor cursor;
  imacache::ChunkRecord record;
  uint32_t previous_seq = 0;  // 0: no chunk to link from
  std::optional<uint32_t> last_seq;  // of the last record read
  imacache::ChainDigest previous_digest{};
  // One step per recorded chunk at most, and a few more to find the end:
  // a reader that fails in place cannot hold the walk.
  int read = cursor.start(record);
  for (uint64_t step = 0; step <= expected + IMA_CACHE_BLOCK_COUNT; ++step) {
    if (read == 0) break;
    if (read != 1) {
      if (!cursor.is_open()) break;
      tally.finding("block " + std::to_string(cursor.block()) + ": chunk record at offset " +
                    std::to_string(cursor.offset()) + " does not read");
      previous_seq = 0;
      if (last_seq) ++*last_seq;  // the record still holds a place
      read = cursor.next(record);
      continue;
    }
    ++tally.chunks;
    progress.step();
    const std::optional<uint32_t> seq = chunk_seq(*record);
    if (seq) {
      // The record before, or the place before the block the reader entered.
      const uint32_t after = last_seq.value_or(imacache::first_chunk_of_block(cursor.block()) - 1);
      if (const std::optional<std::string> hole = skipped(meta, after, *seq)) {
        tally.finding("no record of kernel blocks " + *hole + ": the chain has a hole before kernel block " +
                      std::to_string(*seq));
      }
      last_seq = *seq;
    }
    if (seq && previous_seq != 0 && *seq == previous_seq + 1 && *seq <= meta.last_recorded_block) {
      const auto carried = imacache::kernel_block_hash(meta, *seq);
      ++tally.links;
      if (!carried || std::memcmp(carried->data(), previous_digest.data(), previous_digest.size()) != 0) {
        tally.finding("hash chain broken between kernel blocks " + std::to_string(previous_seq) + " and " +
                      std::to_string(*seq));
      }
    }
    const imacache::ChainDigestResult digest = imacache::chain_digest(*record);
    if (digest.status != imacache::ChainDigestStatus::computed) {
      tally.finding("chunk at event " + std::to_string(record->start_event) + " does not hold a kernel block");
    }
    if (signing) {
      if (verify_block_signature(record.get(), &login) == 1) {
        ++tally.signatures;
      } else {
        tally.finding("signature of kernel block " + (seq ? std::to_string(*seq) : std::string("?")) +
                      " does not verify");
      }
    }
    previous_seq = digest.status == imacache::ChainDigestStatus::computed && seq ? *seq : 0;
    previous_digest = digest.digest;
    read = cursor.next(record);
  }
}

}  // namespace

int run_verify(int argc, char **argv) {
  if (parse_args(argc, argv, 2, 0).help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  const Diagnostics diagnostics;
  std::unique_ptr<ima_cache_meta> before;
  if (const int status = open_cache(&before); status != kOk) return status;
  // Nobody appends while the digests and the chain are read.
  const imacache::CacheWriteLock lock;
  if (!lock.owns()) {
    std::fputs("imacache: another process is writing the cache; try again\n", stderr);
    return kBusy;
  }
  const auto meta = imacache::copy_meta_block();
  if (!meta) return kNoLibrary;

  check_signing_enable();
  const bool signing = signing_enabled != 0;
  qom_login login{};
  if (signing && attestation_agent_qomc_app_login_internal(&login) != 0) {
    std::fputs("imacache: security chip login failed: signatures cannot be verified\n", stderr);
  }
  Tally tally;
  check_blocks(*before, *meta, tally);
  check_chunks(*meta, signing, login, tally);
  attestation_agent_qomc_app_logout(&login);

  std::printf("verified %u block%s, %" PRIu64 " chunks (%" PRIu64 " events), %" PRIu64 " chain links, ",
              tally.blocks, tally.blocks == 1 ? "" : "s", tally.chunks, tally.chunks * IMA_CACHE_EVENTS_PER_CHUNK,
              tally.links);
  if (signing) {
    std::printf("%" PRIu64 " signatures", tally.signatures);
  } else {
    std::printf("signing off");
  }
  std::printf(": %u finding%s\n", tally.findings, tally.findings == 1 ? "" : "s");
  return tally.findings == 0 ? kOk : kFailed;
}

}  // namespace imacli
