// The metrics as a real parser of the Prometheus text format reads them
// (python3-prometheus-client), the drain's metrics file, and the installed
// crontab's drain period.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "imacache/kernel.h"
#include "imacache/meta.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/sandbox.h"
#include "tool_support.h"

namespace {

using tooltest::run_tool;
using tooltest::ToolRun;

// The textfile directory that the drain test creates; it expects the metrics file to be its only
// entry.
constexpr const char *kMetricsDir = "/var/lib/prometheus/node-exporter";
constexpr const char *kMetricsFile = "/var/lib/prometheus/node-exporter/imacache.prom";

// "name labels" -> value, as the parser read the exposition in `path`;
// empty when it does not parse.
std::map<std::string, double> parse(const std::string &path) {
  // Runs PARSE_METRICS under python3 with stderr merged into the pipe. Each line of four tokens
  // (name, labels, value, type) becomes a sample; labels are "-" when there are none. Other lines
  // are kept only for the failure message. A script that exits nonzero makes the result empty, so
  // callers assert that it is not empty. Reading a missing key through operator[] inserts it as 0.
  std::map<std::string, double> samples;
  const std::string command = std::string("/usr/bin/python3 ") + PARSE_METRICS + " " + path + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return samples;
  char line[512];
  std::string all;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    all += line;
    char name[128], labels[256], type[32];
    double value = 0;
    if (std::sscanf(line, "%127s %255s %lf %31s", name, labels, &value, type) == 4) {
      samples[std::string(name) + " " + labels] = value;
    }
  }
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << "the exposition does not parse: " << all;
    return {};
  }
  return samples;
}

class Metrics : public ::testing::Test {
 protected:
  // diag_ is declared before kernel_, so it is constructed before make_node runs. The node has 2
  // published blocks.
  Metrics() : kernel_(tooltest::make_node(2)) {}
  imatest::DiagSession diag_{};
  kernelsim::KernelSim kernel_;
};

TEST_F(Metrics, ParseAndCarryTheCachesState) {
  // Drain and verify run first, so the metrics carry cron counters and verify results.
  ASSERT_EQ(run_tool({"drain"}).status, 0);
  ASSERT_EQ(run_tool({"verify"}).status, 0);
  const ToolRun metrics = run_tool({"metrics"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  imatest::write_file("/tmp/metrics.prom", metrics.out);
  std::map<std::string, double> m = parse("/tmp/metrics.prom");
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m["imacache_cache_present -"], 1);
  EXPECT_EQ(m["imacache_last_recorded_block -"], 2);
  // Two published blocks give 2000 events, which assumes 1000 per block.
  EXPECT_EQ(m["imacache_last_recorded_event -"], 2000);
  EXPECT_EQ(m["imacache_events -"], 2000);
  EXPECT_EQ(m["imacache_blocks state=written"], 1);
  EXPECT_EQ(m["imacache_blocks state=sealed"], 0);
  EXPECT_EQ(m["imacache_cron_runs_total -"], 1);
  EXPECT_EQ(m["imacache_cron_success_total -"], 1);
  EXPECT_EQ(m["imacache_cron_failures_total -"], 0);
  EXPECT_EQ(m["imacache_signing_enabled -"], 1);
  EXPECT_GT(m["imacache_cache_size_bytes -"], 0);
  EXPECT_EQ(m["imacache_verify_chunks -"], 2);
  EXPECT_EQ(m["imacache_verify_signatures_verified -"], 2);
  EXPECT_EQ(m["imacache_verify_findings kind=damaged_block"], 0);
  EXPECT_GT(m["imacache_verify_last_run_timestamp_seconds -"], 0);
  // rfind with position 0 is a starts-with test: every sample name has the imacache_ prefix.
  for (const auto &[sample, value] : m) EXPECT_EQ(sample.rfind("imacache_", 0), 0u) << sample;

  // A damaged block: the last verify's findings follow.
  imatest::make_mutable(tooltest::cache_dir() + "/ima-cache-0");
  {
    // Overwrites the byte at offset 1000 of the first block file. verify then exits 1, and the
    // next metrics report one damaged_block finding.
    FILE *block = std::fopen((tooltest::cache_dir() + "/ima-cache-0").c_str(), "r+b");
    ASSERT_NE(block, nullptr);
    std::fseek(block, 1000, SEEK_SET);
    std::fputc(0x55, block);
    std::fclose(block);
  }
  EXPECT_EQ(run_tool({"verify"}).status, 1);
  imatest::write_file("/tmp/metrics.prom", run_tool({"metrics"}).out);
  m = parse("/tmp/metrics.prom");
  EXPECT_EQ(m["imacache_verify_findings kind=damaged_block"], 1);
  // Masked to the permission bits, the last-verify file must be exactly 0600.
  EXPECT_EQ(std::filesystem::status("/var/lib/imacache/last-verify").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Metrics, TheDrainWritesTheMetricsFileAtomically) {
  // A directory that already exists counts as success.
  ASSERT_EQ(mkdir("/var/lib/prometheus", 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(mkdir(kMetricsDir, 0755) == 0 || errno == EEXIST, true);
  const ToolRun drain = run_tool({"drain", "--metrics-file", kMetricsFile});
  ASSERT_EQ(drain.status, 0) << drain.err;
  std::map<std::string, double> m = parse(kMetricsFile);
  EXPECT_EQ(m["imacache_last_recorded_event -"], 2000);
  EXPECT_EQ(m["imacache_cron_runs_total -"], 1);
  struct stat st {};
  ASSERT_EQ(stat(kMetricsFile, &st), 0);
  // 07777 also keeps the setuid, setgid and sticky bits, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  size_t entries = 0;
  // Any temporary file left beside the metrics file would show up as a second entry.
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(kMetricsDir)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  // A third block takes the count to 3000 events, and the second drain shows the cron counter
  // carrying over across runs.
  kernel_.publish(1);
  ASSERT_EQ(run_tool({"drain", "--metrics-file", kMetricsFile}).status, 0);
  m = parse(kMetricsFile);
  EXPECT_EQ(m["imacache_last_recorded_event -"], 3000);
  EXPECT_EQ(m["imacache_cron_runs_total -"], 2);

  // The drain's own work succeeds, but writing the metrics file fails, which gives exit status 73
  // and a message on stderr.
  const ToolRun nowhere = run_tool({"drain", "--metrics-file", "/nonexistent/imacache.prom"});
  EXPECT_EQ(nowhere.status, 73) << "the drain ran, the file could not be written";
  EXPECT_NE(nowhere.err.find("the metrics file was not written"), std::string::npos) << nowhere.err;
}

TEST(InstalledCrontab, GivesTheDrainPeriodToTheLibrary) {
  // Installs the packaged crontab at the path that get_periodicity_from_cron_file reads, which
  // must yield 5.
  imatest::write_file("/etc/cron.d/attestation_ima.crontab", imatest::read_file(IMACACHE_CRONTAB));
  EXPECT_EQ(get_periodicity_from_cron_file(), 5u);
}

}  // namespace
