// imacache blocks: one row per cache block, from the meta block and the
// block files' headers.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cache/cache_lock.h"
#include "cli.h"
#include "commands.h"
#include "inspect/inspect.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache blocks [--help]\n"
    "\n"
    "One row per cache block: its events, the first and last of them, duplicate\n"
    "names, size on disk and state:\n"
    "  written   being written, or not yet full\n"
    "  sealed    full, closed and made immutable\n"
    "  missing   the meta block counts events but the file is gone\n"
    "  corrupt   the header or the block digest does not check out\n"
    "  deleted   found damaged or lost earlier and passed over by readers\n"
    "The digest of the block being written is checked only while no drain runs.\n"
    "\n"
    "exit status: 0 shown; 2 the library would not start; 64 bad usage;\n"
    "65 damaged meta block; 69 no cache on this node; 77 permission denied\n";

}  // namespace

int run_blocks(int argc, char **argv) {
  if (parse_args(argc, argv, 2, 0).help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  const Diagnostics diagnostics;
  if (const int status = open_cache(); status != kOk) return status;
  // Holding the write lock keeps appends out while the write block is digested.
  const imacache::CacheWriteLock lock;
  const auto meta = imacache::copy_meta_block();
  if (!meta) return kNoLibrary;

  std::printf("%5s  %-8s %7s %9s %9s %5s %9s\n", "block", "state", "events", "first", "last", "dups", "size");
  for (unsigned block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
    const bool in_use = block == meta->cur_write_block;
    const imacache::BlockReport report =
        imacache::inspect_block(*meta, static_cast<uint8_t>(block), !in_use || lock.owns());
    if (report.state == imacache::BlockState::unused) continue;
    const ima_cache_block_entry &entry = meta->blocks[block];
    const uint64_t events = entry.event_count;
    const std::string first = events != 0 ? std::to_string(entry.start_event) : "-";
    const std::string last = events != 0 ? std::to_string(entry.start_event + events - 1) : "-";
    std::string state = imacache::block_state_name(report.state);
    if (!report.reason.empty()) state += " (" + report.reason + ")";
    std::printf("%5u  %-8s %7" PRIu64 " %9s %9s %5" PRIu32 " %9s\n", block, state.c_str(), events, first.c_str(),
                last.c_str(), entry.duplicate_count, report.file_size != 0 ? human_size(report.file_size).c_str() : "-");
  }
  return kOk;
}

}  // namespace imacli
