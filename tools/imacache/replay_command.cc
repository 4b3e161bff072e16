// imacache replay: the PCR values that the boot aggregate and the cached
// events add up to, for an operator to hold against a TPM quote.
// Read-only, as every inspection command.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cached_events.h"
#include "cli.h"
#include "commands.h"
#include "inspect/kernel_view.h"
#include "pcr_replay.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache replay [--evmctl] [--help]\n"
    "\n"
    "Replays the boot aggregate (kernel block 0) and every cached event into\n"
    "the PCRs they extend, as the kernel extends a TPM PCR bank:\n"
    "PCR = H(PCR || template hash), from zero. The bank follows the template\n"
    "hash's length (20 bytes sha1, 32 bytes sha256); an all-zero template hash\n"
    "(a violation) extends as all 0xFF. Prints the values as tpm2_pcrread does:\n"
    "  sha256:\n"
    "    10: 0x<HEX>\n"
    "--evmctl prints them instead as the PCR file that\n"
    "`evmctl ima_measurement --pcrs BANK,FILE` reads: \"PCR-NN: XX XX ...\"\n"
    "for PCRs 0 up to the last one extended (the others zero).\n"
    "The events must run without a gap from event 1: a cache that lost events\n"
    "(a deleted block) cannot be replayed.\n"
    "\n"
    "exit status: 0 printed; 1 the boot aggregate cannot be read, events are\n"
    "missing, or a record cannot be replayed; 2 the meta block could not be\n"
    "read; 64 bad usage; 65 damaged or foreign meta block; 69 no cache on this\n"
    "node; 75 the meta block is being built, try again; 77 permission denied\n";

// Returns kFailed, so callers can print and return in a single step.
int fail(const std::string &text) {
  std::fprintf(stderr, "imacache: %s\n", text.c_str());
  return kFailed;
}

}  // namespace

int run_replay(int argc, char **argv) {
  Args args;
  Inspection inspection;
  // start_inspection gives back a status when it has already finished, for help or an error;
  // otherwise it fills args and inspection.
  if (const std::optional<int> done = start_inspection(argc, argv, kEvmctl, kHelp, args, inspection)) return *done;
  const std::unique_ptr<ima_cache_meta> &meta = inspection.meta;

  PcrReplay replay;
  std::string why;
  // The boot aggregate is extended first because extending depends on order: H(H(0||a)||b) is not
  // H(H(0||b)||a).
  const auto boot = imacache::read_boot_aggregate_block(why);
  if (!boot) return fail("the boot aggregate cannot be read: " + why);
  const TolvaIma__ImaBlock &block = *boot->message->block;
  for (size_t i = 0; i < block.n_records; ++i) {
    // A null record slot is skipped and does not count as a refusal.
    if (block.records[i] == nullptr) continue;
    // extend hands back a reason only when it refuses a record, and that stops the replay.
    if (const auto refused = replay.extend(*block.records[i])) return fail("the boot aggregate: " + *refused);
  }

  std::string gap;
  EventHandlers handlers;
  // Returns an empty string when the record was extended, or otherwise the refusal prefixed by its
  // event number.
  handlers.event = [&](uint64_t event, const TolvaIma__ImaRecord &record) -> std::string {
    const auto refused = replay.extend(record);
    return refused ? "event " + std::to_string(event) + ": " + *refused : std::string();
  };
  handlers.gap = [&](uint64_t first, uint64_t last) {
    // Only the first gap is kept. The walk still extends the events after it, but those values are
    // never printed.
    if (gap.empty()) gap = "events " + std::to_string(first) + "-" + std::to_string(last) + " are not in the cache";
  };
  // When no event is recorded, the walk is skipped and only the boot aggregate is replayed.
  if (meta->last_recorded_event != 0) {
    if (const std::string failed = walk_events(*meta, 1, handlers); !failed.empty()) return fail(failed);
  }
  // Gaps are only noted during the walk, so a gap is turned into failure here, after the walk and
  // before anything is printed.
  if (!gap.empty()) return fail(gap + ": the PCR values cannot be replayed");

  if (args.evmctl) {
    const auto text = replay.evmctl_text();
    // evmctl_text gives nothing when records extended more than one bank, since a PCR file holds
    // one.
    if (!text) return fail("the events extend more than one PCR bank; evmctl reads one a file");
    std::fputs(text->c_str(), stdout);
  } else {
    std::fputs(replay.tpm2_text().c_str(), stdout);
  }
  // A failed flush, such as a closed pipe or a full disk, turns a complete printout into exit
  // status 1.
  return std::fflush(stdout) == 0 ? kOk : kFailed;
}

}  // namespace imacli
