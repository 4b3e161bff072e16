// imacache export: the cached events as the IMA ASCII measurement list, so
// existing IMA verifiers and attestation tools can read what the cache holds.
#include <cinttypes>
#include <cstdio>

#include "chunk_events.h"
#include "cli.h"
#include "commands.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "reader/cursor.h"
#include "reader/lookup.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache export [--from EVENT] [--help]\n"
    "\n"
    "Prints the cached events, from EVENT (default 1) to the last one, in the\n"
    "IMA ASCII measurement-list form, one line per event:\n"
    "  PCR template-hash template-name sha256:file-hash file-name\n"
    "Blocks that were deleted are passed over, as readers do. Neither drains\n"
    "nor verifies: `imacache verify` checks what this prints.\n"
    "\n"
    "exit status: 0 exported; 1 EVENT is not in the cache or a chunk would not\n"
    "read; 2 the library would not start; 64 bad usage; 65 damaged meta block;\n"
    "69 no cache on this node; 77 permission denied\n";

// A cursor positioned by event lookup, closed on every path out.
struct Cursor {
  uint8_t block = 0;
  uint32_t offset = 0;
  int32_t fd = -1;
  ~Cursor() { at_ima_cache_read_done(&block, &offset, &fd); }
};

}  // namespace

int run_export(int argc, char **argv) {
  const Args args = parse_args(argc, argv, 2, kFrom);
  if (args.help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  const uint64_t from = args.from.value_or(1);
  const Diagnostics diagnostics;
  if (const int status = open_cache(); status != kOk) return status;

  uint64_t last_block = 0, last_event = 0;
  if (at_ima_cache_get_last_recorded_block(&last_block, &last_event) != 1) return kFailed;
  if (last_event == 0 && from == 1) return kOk;  // an empty cache: an empty list
  Cursor cursor;
  imacache::ChunkRecord record;
  if (from > last_event || at_ima_cache_find_block(from, &cursor.block, &cursor.offset, &cursor.fd) != 1 ||
      imacache::read_chunk(cursor.offset, cursor.fd, record.get()) != 1) {
    std::fprintf(stderr, "imacache: event %" PRIu64 " is not in the cache\n", from);
    return kFailed;
  }
  for (;;) {
    const bool unpacked = for_each_event(*record, [&](uint64_t event, const TolvaIma__ImaRecord &ima) {
      if (event >= from) std::printf("%s\n", ima_ascii_line(ima).c_str());
    });
    if (!unpacked) {
      std::fprintf(stderr, "imacache: a chunk in ima-cache-%u does not hold a kernel block\n", unsigned{cursor.block});
      return kFailed;
    }
    record.reset();
    const int next = imacache::at_ima_chunk_read_next(record.get(), &cursor.block, &cursor.offset, &cursor.fd);
    if (next == 0) break;
    if (next != 1) {
      std::fprintf(stderr, "imacache: a chunk record in ima-cache-%u would not read\n", unsigned{cursor.block});
      return kFailed;
    }
  }
  return std::fflush(stdout) == 0 ? kOk : kFailed;
}

}  // namespace imacli
