// The table of a whole boot and the checks of the limit.
#include <cstdio>
#include <string>

#include "boot_run.h"

namespace fullboot {

// Prints the header line, any notes, the figure table, and one line per check, in the outcome's
// order.
void print_outcome(const Settings &settings, const Outcome &outcome) {
  std::printf("\nwhole boot: %u cache blocks (%u kernel blocks, %s records), rounds of %u kernel blocks; %.0f s\n",
              settings.cache_blocks, settings.cache_blocks * kChunksPerBlock, kernelsim::name_of(settings.records),
              settings.round_blocks, outcome.seconds);
  for (const std::string &note : outcome.notes) std::printf("%s\n", note.c_str());
  std::printf("\n%-58s %12s %12s %8s %7s\n", "figure", "value", "floor", "ratio", "target");
  std::printf("%s\n", std::string(101, '-').c_str());
  for (const Row &row : outcome.rows) {
    // A row whose floor is 0 prints "-" and leaves the ratio empty.
    const bool has_floor = row.floor > 0;
    char floor[32] = "-";
    char ratio[16] = "";
    char target[16] = "";
    if (has_floor) {
      std::snprintf(floor, sizeof floor, "%9.3f %-2s", row.floor, row.unit.c_str());
      // E.g. a figure of 2.6 s over a floor of 2.0 s prints 1.30x.
      std::snprintf(ratio, sizeof ratio, "%.2fx", row.figure / row.floor);
    }
    // A target of 0 leaves its column empty.
    if (row.target > 0) std::snprintf(target, sizeof target, "%.2fx", row.target);
    std::printf("%-58s %9.3f %-2s %12s %8s %7s\n", row.name.c_str(), row.figure, row.unit.c_str(), floor, ratio,
                target);
  }
  std::printf("\n");
  for (const Check &check : outcome.checks) {
    // The detail follows a colon only when there is one, e.g. "ok     no fault along the way" has
    // none.
    std::printf("%-6s %s%s%s\n", check.passed ? "ok" : "FAILED", check.name.c_str(), check.detail.empty() ? "" : ": ",
                check.detail.c_str());
  }
}

}  // namespace fullboot
