// imacache blocks: one row per cache block, from a read-only copy of the
// meta block and the block files' headers. No digest is computed, so the
// table comes at once even for a full cache; `imacache verify` checks them.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "inspect/block_report.h"
#include "json.h"

namespace imacli {
namespace {

// start_inspection prints this on stdout for --help.
constexpr const char *kHelp =
    "usage: imacache blocks [--json] [--help]\n"
    "\n"
    "One row per cache block: its events, the first and last of them, duplicate\n"
    "names, size on disk and state:\n"
    "  written   being written, or not yet full\n"
    "  sealed    full, closed and made immutable\n"
    "  missing   a block up to the write block whose file is gone\n"
    "  corrupt   not a regular file, or its header does not read or has\n"
    "            another version\n"
    "  deleted   found damaged or lost earlier and passed over by readers\n"
    "  stray     a file beyond the block being written\n"
    "Reads headers only, read-only; block digests are checked by `imacache\n"
    "verify`.\n"
    "--json prints one object: {\"blocks\": [...]}, one entry a block with the\n"
    "fields block, state, reason (null or a text), events, first_event and\n"
    "last_event (null without events), duplicates, size (bytes on disk).\n"
    "\n"
    "exit status: 0 shown; 2 the meta block could not be read; 64 bad usage;\n"
    "65 damaged or foreign meta block; 69 no cache on this node; 75 the meta\n"
    "block is being built, try again; 77 permission denied\n";

// One row of the table or of the JSON, made of the block's report plus counts copied from that
// block's entry in the meta snapshot.
struct Row {
  unsigned block;
  imacache::BlockReport report;
  uint64_t events;
  uint64_t first;
  uint32_t duplicates;
};

// Gives the number as text, or else the placeholder: "-" in the table, "null" in the JSON.
std::string number_or(uint64_t value, bool present, const char *otherwise) {
  return present ? std::to_string(value) : otherwise;
}

void print_table(const std::vector<Row> &rows) {
  std::printf("%5s  %-8s %7s %9s %9s %5s %9s\n", "block", "state", "events", "first", "last", "dups", "size");
  for (const Row &row : rows) {
    std::string state = imacache::block_state_name(row.report.state);
    if (!row.report.reason.empty()) state += " (" + row.report.reason + ")";
    // Without events, first+events-1 would fall one below first, so first and last are shown as
    // absent; with first 101 and 50 events, last is 150.
    const bool any = row.events != 0;
    // A file size of zero is printed as "-" rather than passed through human_size.
    std::printf("%5u  %-8s %7" PRIu64 " %9s %9s %5" PRIu32 " %9s\n", row.block, state.c_str(), row.events,
                number_or(row.first, any, "-").c_str(), number_or(row.first + row.events - 1, any, "-").c_str(),
                row.duplicates, row.report.file_size != 0 ? human_size(row.report.file_size).c_str() : "-");
  }
}

void print_json(const std::vector<Row> &rows) {
  // The whole object is built in one string and printed once, as a single line ending in a
  // newline.
  std::string out = "{\"blocks\": [";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &row = rows[i];
    const bool any = row.events != 0;
    // A comma goes before every entry but the first; with no rows the output is {"blocks": []}.
    if (i != 0) out += ", ";
    // An empty reason is written as JSON null; unlike the table, size is always the byte count, 0
    // included.
    out += "{\"block\": " + std::to_string(row.block) + ", \"state\": " +
           json_string(imacache::block_state_name(row.report.state)) +
           ", \"reason\": " + (row.report.reason.empty() ? "null" : json_string(row.report.reason)) +
           ", \"events\": " + std::to_string(row.events) + ", \"first_event\": " + number_or(row.first, any, "null") +
           ", \"last_event\": " + number_or(row.first + row.events - 1, any, "null") +
           ", \"duplicates\": " + std::to_string(row.duplicates) + ", \"size\": " + std::to_string(row.report.file_size) +
           "}";
  }
  std::printf("%s]}\n", out.c_str());
}

}  // namespace

// start_inspection returns a status to hand back at once after --help or after a failed attach or
// snapshot; otherwise inspection.meta holds the snapshot read below.
int run_blocks(int argc, char **argv) {
  Args args;
  Inspection inspection;
  if (const std::optional<int> done = start_inspection(argc, argv, kJson, kHelp, args, inspection)) return *done;
  const std::unique_ptr<ima_cache_meta> &meta = inspection.meta;

  std::vector<Row> rows;
  for (unsigned block = 0; block < IMA_CACHE_BLOCK_COUNT; ++block) {
    // DigestCheck::skip keeps inspect_block to the headers, as the help text promises.
    imacache::BlockReport report = imacache::inspect_block(*meta, static_cast<uint8_t>(block),
                                                           imacache::DigestCheck::skip);
    // A block reported unused gets no row.
    if (report.state == imacache::BlockState::unused) continue;
    // The counts are read from the snapshot's entry for this block, not from the block file.
    const ima_cache_block_entry &entry = meta->blocks[block];
    rows.push_back(Row{block, std::move(report), entry.event_count, entry.start_event, entry.duplicate_count});
  }
  if (args.json) {
    print_json(rows);
  } else {
    print_table(rows);
  }
  // Missing, corrupt or stray blocks are shown in the rows and do not change the exit status.
  return kOk;
}

}  // namespace imacli
