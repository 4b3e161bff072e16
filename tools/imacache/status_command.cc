// imacache status: where the cache stands, from a copy of the meta block
// taken read-only: no library start-up, nothing changed.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "inspect/kernel_view.h"
#include "json.h"

namespace imacli {
namespace {

constexpr const char *kHelp =
    "usage: imacache status [--json] [--help]\n"
    "\n"
    "Where the cache stands: its directory, the block being written, the last\n"
    "recorded kernel block and event, duplicates, its size on disk, deleted\n"
    "blocks, the cron drain's statistics and whether the kernel signs its blocks.\n"
    "Reads the meta block read-only: starts nothing, changes nothing.\n"
    "--json prints the same as one JSON object with the fields cache_dir,\n"
    "cur_write_block, last_recorded_block, last_recorded_event,\n"
    "total_dup_events, cache_size, deleted_blocks, signing_enabled and cron\n"
    "(runs, success, fail, without_update, total_events, total_time, avg_time).\n"
    "\n"
    "exit status: 0 shown; 2 the meta block could not be read; 64 bad usage;\n"
    "65 damaged or foreign meta block; 69 no cache on this node; 75 the meta\n"
    "block is being built, try again; 77 permission denied\n";

// Stops at whichever comes first, deleted_block_count or the array's size, so a count above
// IMA_CACHE_BLOCK_COUNT reads no further than the array. Deleted blocks 3 and 7 with ", " give "3,
// 7", and none give an empty string.
std::string deleted_list(const ima_cache_meta &meta, const char *separator) {
  std::string out;
  for (unsigned i = 0; i < meta.deleted_block_count && i < IMA_CACHE_BLOCK_COUNT; ++i) {
    if (!out.empty()) out += separator;
    out += std::to_string(meta.deleted_blocks[i]);
  }
  return out;
}

// Prints everything on one line. cache_dir is the only value escaped through json_string, the rest
// being plain numbers or booleans. The deleted list goes inside brackets, so a cache with none
// gives [].
void print_json(const ima_cache_meta &m, bool signing) {
  std::printf(
      "{\"cache_dir\": %s, \"cur_write_block\": %u, \"last_recorded_block\": %" PRIu32
      ", \"last_recorded_event\": %" PRIu64 ", \"total_dup_events\": %" PRIu32 ", \"cache_size\": %" PRIu64
      ", \"deleted_blocks\": [%s], \"signing_enabled\": %s, \"cron\": {\"runs\": %" PRIu64
      ", \"success\": %" PRIu32 ", \"fail\": %" PRIu32 ", \"without_update\": %" PRIu32
      ", \"total_events\": %" PRIu32 ", \"total_time\": %" PRIu32 ", \"avg_time\": %" PRIu64 "}}\n",
      json_string(m.cache_dir).c_str(), unsigned{m.cur_write_block}, m.last_recorded_block, m.last_recorded_event,
      m.total_dup_events, m.cache_size, deleted_list(m, ", ").c_str(), signing ? "true" : "false", m.cron_runs,
      m.cron_success, m.cron_fail, m.cron_without_update, m.cron_total_events, m.cron_total_time,
      m.cron_avg_time);
}

// Labels are padded to one width so the values line up in a column. It shows the same fields as
// the JSON form.
void print_table(const ima_cache_meta &m, bool signing) {
  const std::string deleted = deleted_list(m, " ");
  // An empty directory string is shown as "(none)" rather than as a blank.
  std::printf("directory           %s\n", m.cache_dir[0] != '\0' ? m.cache_dir : "(none)");
  // The write block is widened to unsigned to match %u.
  std::printf("write block         %u\n", unsigned{m.cur_write_block});
  std::printf("last recorded       kernel block %" PRIu32 ", event %" PRIu64 "\n", m.last_recorded_block,
              m.last_recorded_event);
  std::printf("duplicate events    %" PRIu32 "\n", m.total_dup_events);
  // human_size gives the readable form, and the exact byte count follows it in parentheses.
  std::printf("cache size          %s (%" PRIu64 " bytes)\n", human_size(m.cache_size).c_str(), m.cache_size);
  std::printf("deleted blocks      %s\n", deleted.empty() ? "none" : deleted.c_str());
  std::printf("cron runs           %" PRIu64 " (%" PRIu32 " succeeded, %" PRIu32 " failed, %" PRIu32
              " without update)\n",
              m.cron_runs, m.cron_success, m.cron_fail, m.cron_without_update);
  std::printf("cron events         %" PRIu32 " in %" PRIu32 " s (average %" PRIu64 " s a run)\n",
              m.cron_total_events, m.cron_total_time, m.cron_avg_time);
  std::printf("signing             %s\n", signing ? "on (kernel blocks are signed and verified)" : "off");
}

}  // namespace

// Reads only the meta copy taken by start_inspection, and asks the kernel whether it signs.
int run_status(int argc, char **argv) {
  Args args;
  Inspection inspection;
  if (const std::optional<int> done = start_inspection(argc, argv, kJson, kHelp, args, inspection)) return *done;
  const std::unique_ptr<ima_cache_meta> &meta = inspection.meta;
  // When the kernel's signing state cannot be told, status reports signing as off.
  const bool signing = imacache::kernel_signs().value_or(false);
  if (args.json) {
    print_json(*meta, signing);
  } else {
    print_table(*meta, signing);
  }
  return kOk;
}

}  // namespace imacli
