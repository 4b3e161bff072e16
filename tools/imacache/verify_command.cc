// imacache verify: every check the cache knows, reported rather than
// repaired, like `fsck -n`: on a read-only copy of the meta block and the
// block files, with no library start-up, no lock but the meta read lock,
// nothing removed or rewritten.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "chunk_signatures.h"
#include "cli.h"
#include "commands.h"
#include "inspect/kernel_view.h"
#include "json.h"
#include "verify_checks.h"
#include "verify_state.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache verify [--json] [--help]\n"
    "\n"
    "Checks the whole cache without changing it: each block file's header and\n"
    "SHA-256 digest, every chunk record (readable, in its place, no events\n"
    "missing between records, signed with its own block number, a kernel block\n"
    "in canonical form), the hash chain from the boot aggregate through each\n"
    "cached kernel block to the next, and, when the kernel signs its blocks,\n"
    "every chunk's signature with the security chip. Blocks deleted earlier as\n"
    "damaged count as findings (their events are lost). For each damaged,\n"
    "missing or stray block it says what the library's start-up validation\n"
    "would do with it; nothing is removed here. Prints each finding and a\n"
    "summary (a progress bar on a terminal) and keeps the counts in\n"
    "/var/lib/imacache/last-verify for `imacache metrics`.\n"
    "--json prints one object with the fields signing_enabled, blocks, chunks,\n"
    "events, chain_links, signatures (verified), finding_count and findings:\n"
    "a list of {kind, block, first_event, last_event, startup, text}, where\n"
    "kind is one of deleted_block, missing_block, damaged_block, stray_block,\n"
    "unreadable_record, record_order, chain_hole, chain_break, block_number,\n"
    "kernel_block, signature, signature_unverified; startup (what start-up\n"
    "validation would do) is null or one of mark_deleted, reset_to, remove,\n"
    "undetermined; absent values are null.\n"
    "\n"
    "exit status: 0 no finding; 1 findings; 2 the meta block could not be read;\n"
    "64 bad usage; 65 damaged or foreign meta block; 69 no cache on this node;\n"
    "75 the meta block is being built, try again; 77 permission denied\n";

// Returns the number as decimal text, or the JSON literal null when it is absent.
std::string optional_number(const std::optional<uint64_t> &value) {
  return value ? std::to_string(*value) : "null";
}

void print_json(const VerifyReport &report) {
  // events is derived as chunks times the events per chunk, so it counts whole chunks rather than
  // events read one by one.
  std::string out = "{\"signing_enabled\": " + std::string(report.signing ? "true" : "false") +
                    ", \"blocks\": " + std::to_string(report.blocks) + ", \"chunks\": " + std::to_string(report.chunks) +
                    ", \"events\": " + std::to_string(report.chunks * IMA_CACHE_EVENTS_PER_CHUNK) +
                    ", \"chain_links\": " + std::to_string(report.links) +
                    ", \"signatures\": " + std::to_string(report.signatures) +
                    ", \"finding_count\": " + std::to_string(report.findings.size()) + ", \"findings\": [";
  for (size_t i = 0; i < report.findings.size(); ++i) {
    const Finding &f = report.findings[i];
    if (i != 0) out += ", ";
    // A startup that is empty or "none" becomes null, so only a real start-up action appears.
    // block, first_event and last_event are null when the check could not place the finding.
    out += "{\"kind\": " + json_string(finding_kind_name(f.kind)) +
           ", \"block\": " + (f.block ? std::to_string(*f.block) : "null") +
           ", \"first_event\": " + optional_number(f.first_event) + ", \"last_event\": " + optional_number(f.last_event) +
           ", \"startup\": " + (f.startup.empty() || f.startup == "none" ? "null" : json_string(f.startup)) +
           ", \"text\": " + json_string(f.text) + "}";
  }
  // The findings are built without a closing bracket, and that bracket and the closing brace are
  // added here.
  std::printf("%s]}\n", out.c_str());
}

// Each finding is printed on its own line first, followed by one summary line. Counts of 1 drop
// the plural s.
void print_text(const VerifyReport &report) {
  for (const Finding &finding : report.findings) std::printf("FINDING: %s\n", finding.text.c_str());
  std::printf("verified %u block%s, %" PRIu64 " chunks (%" PRIu64 " events), %" PRIu64 " chain links, ", report.blocks,
              report.blocks == 1 ? "" : "s", report.chunks, report.chunks * IMA_CACHE_EVENTS_PER_CHUNK, report.links);
  // The signature count means something only when a checker ran, so otherwise "signing off" is
  // printed in its place.
  if (report.signing) {
    std::printf("%" PRIu64 " signatures", report.signatures);
  } else {
    std::printf("signing off");
  }
  std::printf(": %zu finding%s\n", report.findings.size(), report.findings.size() == 1 ? "" : "s");
}

}  // namespace

// The meta copy from start_inspection stays alive in inspection for the whole check.
int run_verify(int argc, char **argv) {
  Args args;
  Inspection inspection;
  if (const std::optional<int> done = start_inspection(argc, argv, kJson, kHelp, args, inspection)) return *done;
  const std::unique_ptr<ima_cache_meta> &meta = inspection.meta;

  // No diagnostics are set up: the library's signature check then writes no
  // trace either.
  std::unique_ptr<SignatureChecker> signatures;
  // The checker is made only when the kernel is known to sign, and an unknown state counts as not
  // signing.
  if (imacache::kernel_signs().value_or(false)) signatures = std::make_unique<SignatureChecker>();
  const VerifyReport report = verify_cache(*meta, signatures.get());
  // The checker is destroyed as soon as the checks are done, before anything is printed or saved.
  signatures.reset();

  if (args.json) {
    print_json(report);
  } else {
    print_text(report);
  }
  // The counts are saved after printing, stamped with the current time. If saving fails, a warning
  // goes to stderr and the exit status stays as it is.
  if (const std::string failed = save_verify_state(state_of(report, std::time(nullptr))); !failed.empty()) {
    std::fprintf(stderr, "imacache: the findings were not kept for the metrics: %s\n", failed.c_str());
  }
  // Any finding at all, a block deleted earlier included, gives exit status 1.
  return report.findings.empty() ? kOk : kFailed;
}

}  // namespace imacli
