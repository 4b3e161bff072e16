// imacache export: the cached events as the kernel's IMA measurement list,
// in its ASCII form or its binary one, so existing IMA verifiers and
// attestation tools can read what the cache holds. Read-only: no library
// start-up, nothing drained, repaired or changed.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "cached_events.h"
#include "chunk_events.h"
#include "chunk_signatures.h"
#include "cli.h"
#include "commands.h"
#include "inspect/kernel_view.h"
#include "measurement_list.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache export [--from EVENT] [--binary] [--help]\n"
    "\n"
    "Prints the cached events, from EVENT (default 1) to the last one, as the\n"
    "kernel's IMA measurement list:\n"
    "  ASCII (default)  one line per event:\n"
    "                   PCR template-hash template-name sha256:file-hash file-name\n"
    "  --binary         the binary_runtime_measurements layout that IMA tools\n"
    "                   read (evmctl ima_measurement), each template's data\n"
    "                   rebuilt from the record (ima-ng and ima-sig only); without\n"
    "                   --from the list opens with the boot aggregate of kernel\n"
    "                   block 0, as the kernel's own does.\n"
    "When the kernel signs its blocks, each chunk's signature is checked and\n"
    "its outcome shown: a '# chunk' comment line before its events in the\n"
    "ASCII list, the same line on stderr with --binary. Deleted blocks and\n"
    "other events not in the cache are passed over, as readers do, with a\n"
    "note on stderr. Reads the cache read-only; `imacache verify` checks it.\n"
    "\n"
    "exit status: 0 exported; 1 EVENT is not in the cache, a chunk would not\n"
    "read, or a record cannot go into the binary list; 2 the meta block could\n"
    "not be read; 64 bad usage; 65 damaged or foreign meta block; 69 no cache\n"
    "on this node; 75 the meta block is being built, try again;\n"
    "77 permission denied\n";

// True only when every byte reached stdout's buffer; a later flush can still fail, which is why
// run_export checks fflush at the end.
bool write_out(const Bytes &bytes) { return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size(); }

// The binary list's first entry: the boot aggregate, event 0.
std::string export_boot_aggregate() {
  // Each return is an error text, and an empty string means success. `why` is filled by the call
  // that fails, and null record slots are passed over rather than treated as an error.
  std::string why;
  const auto boot = imacache::read_boot_aggregate_block(why);
  if (!boot) return "the boot aggregate cannot be read: " + why;
  const TolvaIma__ImaBlock &block = *boot->message->block;
  for (size_t i = 0; i < block.n_records; ++i) {
    if (block.records[i] == nullptr) continue;
    const auto data = template_data(*block.records[i], why);
    if (!data) return "the boot aggregate: " + why;
    if (!write_out(binary_list_entry(*block.records[i], *data))) return "write failed";
  }
  return {};
}

}  // namespace

int run_export(int argc, char **argv) {
  const Args args = parse_args(argc, argv, 2, kFrom | kBinary);
  if (args.help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  const uint64_t from = args.from.value_or(1);
  // Refused before the cache is attached, so a terminal run reads nothing and prints no binary
  // bytes; the status is 64, like other bad usage.
  if (args.binary && isatty(STDOUT_FILENO) == 1) {
    std::fputs("imacache: the binary list is not for a terminal; redirect it to a file\n", stderr);
    return EX_USAGE;
  }
  Inspection inspection;
  if (const int status = inspect_cache(inspection); status != kOk) return status;
  const std::unique_ptr<ima_cache_meta> &meta = inspection.meta;

  // The boot aggregate opens the binary list only without --from; any explicit --from, even --from
  // 1, leaves it out.
  if (args.binary && !args.from) {
    if (const std::string failed = export_boot_aggregate(); !failed.empty()) {
      std::fprintf(stderr, "imacache: %s\n", failed.c_str());
      return kFailed;
    }
  }
  // An empty cache exported from the default start succeeds with nothing more (in binary form only
  // the boot aggregate was written); a start past the last event fails below.
  if (meta->last_recorded_event == 0 && from == 1) return std::fflush(stdout) == 0 ? kOk : kFailed;
  if (from > meta->last_recorded_event) {
    std::fprintf(stderr, "imacache: event %" PRIu64 " is not in the cache\n", from);
    return kFailed;
  }

  std::unique_ptr<SignatureChecker> signatures;
  // Signatures are checked only when the kernel is known to sign. An unknown answer counts as not
  // signing, and the chunk handler then prints nothing.
  if (imacache::kernel_signs().value_or(false)) signatures = std::make_unique<SignatureChecker>();
  // With --binary, chunk notes go to stderr so stdout holds only list entries; in ASCII they sit
  // inline with the event lines.
  FILE *const notes = args.binary ? stderr : stdout;

  EventHandlers handlers;
  handlers.chunk = [&](const imacache::ChunkVisit &chunk) {
    if (!signatures) return;
    const int64_t start = chunk.record->start_event;
    // Chunks are numbered from 1 by their first event. With N events per chunk, a chunk starting
    // at event 2N+1 is chunk 3, shown as events 2N+1 to 3N, its full span.
    std::fprintf(notes, "# chunk %" PRId64 " (events %" PRId64 "-%" PRId64 ") in ima-cache-%u: signature %s\n",
                 (start - 1) / IMA_CACHE_EVENTS_PER_CHUNK + 1, start, start + IMA_CACHE_EVENTS_PER_CHUNK - 1,
                 unsigned{chunk.block}, signature_outcome_text(signatures->check(*chunk.record)));
  };
  // A non-empty return is the failure text given back to walk_events; ASCII lines never fail here.
  handlers.event = [&](uint64_t event, const TolvaIma__ImaRecord &record) -> std::string {
    if (!args.binary) {
      std::printf("%s\n", ima_ascii_line(record).c_str());
      return {};
    }
    std::string why;
    const auto data = template_data(record, why);
    if (!data) return "event " + std::to_string(event) + ": " + why;
    return write_out(binary_list_entry(record, *data)) ? std::string() : std::string("write failed");
  };
  // Gaps are reported and skipped, never counted as a failure.
  handlers.gap = [](uint64_t first, uint64_t last) {
    std::fprintf(stderr, "imacache: events %" PRIu64 "-%" PRIu64 " are not in the cache (passed over)\n", first, last);
  };
  if (const std::string failed = walk_events(*meta, from, handlers); !failed.empty()) {
    std::fprintf(stderr, "imacache: %s\n", failed.c_str());
    return kFailed;
  }
  // Checking the flush lets a write error that only shows when buffered output is written turn
  // into 1.
  return std::fflush(stdout) == 0 ? kOk : kFailed;
}

}  // namespace imacli
