// The operator's tool against a real cache: a signing kernel simulator, the
// cron drain by the tool itself, and each command's output checked against
// what the kernel wrote and what the meta block holds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/meta_block.h"
#include "imacache/cache.h"
#include "kernelsim.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tool_support.h"

namespace {

using tooltest::lines;
using tooltest::run_tool;
using tooltest::ToolRun;

// The tests assume 1000 events per block, so four blocks give 4000 events.
constexpr uint32_t kBlocks = 4;

// Lowercase, two digits per byte.
std::string hex(const ProtobufCBinaryData &data) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < data.len; ++i) {
    std::snprintf(two, sizeof two, "%02x", data.data[i]);
    out += two;
  }
  return out;
}

// Every record of the kernel's numbered block files 1..kBlocks, as IMA ASCII lines.
std::vector<std::string> kernel_lines(const kernelsim::KernelSim &kernel) {
  // Each line is "pcr template_hash template_name sha256:file_hash file_name". If any block fails
  // to unpack, the whole result is empty, so the size checks fail.
  std::vector<std::string> out;
  for (int32_t n = 1; n <= static_cast<int32_t>(kBlocks); ++n) {
    const imatest::SignedBlock block = imatest::unpack_block(imatest::read_bytes(kernel.block_path(n)));
    if (!block || block->block == nullptr) return {};
    for (size_t i = 0; i < block->block->n_records; ++i) {
      const TolvaIma__ImaRecord &r = *block->block->records[i];
      out.push_back(std::to_string(r.pcr) + " " + hex(r.template_hash) + " " + r.template_name + " sha256:" +
                    hex(r.file_hash) + " " + r.file_name);
    }
  }
  return out;
}

// A node whose signing kernel has published kBlocks blocks, drained by the tool.
class Tool : public ::testing::Test {
 protected:
  Tool() : kernel_(tooltest::make_node(kBlocks)) {}

  void drain() { ASSERT_EQ(run_tool({"drain"}).status, 0); }

  imatest::DiagSession diag_{};
  kernelsim::KernelSim kernel_;
};

TEST_F(Tool, StatusJsonMatchesTheMetaBlock) {
  drain();
  const ToolRun run = run_tool({"status", "--json"});
  ASSERT_EQ(run.status, 0);
  // Loads the meta block into this process, so the expected JSON comes from the same meta block
  // the tool read.
  ASSERT_EQ(at_ima_cache_lib_init(), 1);
  const ima_cache_meta &m = *imacache::g_meta;
  char expected[1024];
  // Only the prefix up to the cron "fail" field is compared, because the output goes on past it.
  std::snprintf(expected, sizeof expected,
                "{\"cache_dir\": \"%s\", \"cur_write_block\": %u, \"last_recorded_block\": %u, "
                "\"last_recorded_event\": %" PRIu64 ", \"total_dup_events\": %u, \"cache_size\": %" PRIu64
                ", \"deleted_blocks\": [], \"signing_enabled\": true, \"cron\": {\"runs\": %" PRIu64
                ", \"success\": %u, \"fail\": %u, ",
                m.cache_dir, unsigned{m.cur_write_block}, m.last_recorded_block, m.last_recorded_event,
                m.total_dup_events, m.cache_size, m.cron_runs, m.cron_success, m.cron_fail);
  EXPECT_EQ(run.out.substr(0, std::strlen(expected)), expected);
  EXPECT_EQ(m.last_recorded_event, kBlocks * 1000u);
  EXPECT_EQ(m.cron_runs, 1u);
}

TEST_F(Tool, VerifyPassesAHealthyCacheAndFailsAfterAByteChanges) {
  drain();
  const ToolRun healthy = run_tool({"verify"});
  EXPECT_EQ(healthy.status, 0) << healthy.out;
  // Four links: from the boot aggregate to kernel block 1, then 1-2, 2-3, 3-4.
  EXPECT_NE(healthy.out.find("4 chunks (4000 events), 4 chain links, 4 signatures: 0 findings"), std::string::npos)
      << healthy.out;

  ASSERT_EQ(at_ima_cache_lib_init(), 1);
  const std::string block = std::string(imacache::g_meta->cache_dir) + "/ima-cache-0";
  // XOR with 0x20 flips one bit of the byte at offset 3000 of block file 0; doing it twice would
  // restore the byte.
  std::fstream file(block, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(3000);
  char c = 0;
  file.read(&c, 1);
  c ^= 0x20;
  file.seekp(3000);
  file.write(&c, 1);
  file.close();

  const ToolRun damaged = run_tool({"verify"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("FINDING: block 0"), std::string::npos) << damaged.out;
}

// The ASCII list without the comment line each chunk gets while the kernel signs.
std::vector<std::string> events_of(const std::string &out, std::vector<std::string> *comments = nullptr) {
  // Lines starting with '#' are the chunk comments. They are collected when comments is given and
  // dropped otherwise.
  std::vector<std::string> events;
  for (std::string &line : lines(out)) {
    if (line.starts_with("#")) {
      if (comments != nullptr) comments->push_back(line);
    } else {
      events.push_back(std::move(line));
    }
  }
  return events;
}

TEST_F(Tool, ExportMatchesTheKernelsRecordsEventForEvent) {
  drain();
  const std::vector<std::string> expected = kernel_lines(kernel_);
  ASSERT_EQ(expected.size(), kBlocks * 1000u);
  const ToolRun all = run_tool({"export"});
  ASSERT_EQ(all.status, 0);
  std::vector<std::string> comments;
  EXPECT_EQ(events_of(all.out, &comments), expected);
  // There is one comment per chunk, so four in all.
  ASSERT_EQ(comments.size(), kBlocks);
  EXPECT_EQ(comments[0], "# chunk 1 (events 1-1000) in ima-cache-0: signature verified");
  // Chunk 2's comment must start right after the 1000th event's line and its newline.
  EXPECT_EQ(all.out.find("# chunk 2 (events 1001-2000) in ima-cache-0: signature verified\n"),
            all.out.find(expected[999]) + expected[999].size() + 1);

  const ToolRun tail = run_tool({"export", "--from", "2500"});
  ASSERT_EQ(tail.status, 0);
  // Event numbers start at 1 while the vector starts at 0, so event 2500 is expected[2499]. Event
  // 4001 lies past the last one, which gives exit 1.
  EXPECT_EQ(events_of(tail.out), std::vector<std::string>(expected.begin() + 2499, expected.end()));
  EXPECT_EQ(run_tool({"export", "--from", "4001"}).status, 1);
}

TEST_F(Tool, ReadFromReturnsTheChunkHoldingTheEvent) {
  drain();
  const std::vector<std::string> expected = kernel_lines(kernel_);
  const ToolRun run = run_tool({"read", "--from", "2500"});
  ASSERT_EQ(run.status, 0);
  const std::vector<std::string> out = lines(run.out);
  // One chunk header, then events 2500 to 3000, which is 501 lines, each prefixed with its event
  // number.
  ASSERT_EQ(out.size(), 502u);
  EXPECT_EQ(out[0], "# chunk 3 (events 2001-3000) in ima-cache-0, verified");
  EXPECT_EQ(out[1], "2500 " + expected[2499]);
  EXPECT_EQ(out[501], "3000 " + expected[2999]);

  // Three events that cross into chunk 4, whose header comes before event 3001.
  const ToolRun across = run_tool({"read", "--from", "2999", "--count", "3"});
  ASSERT_EQ(across.status, 0);
  EXPECT_EQ(lines(across.out), (std::vector<std::string>{
                                   "# chunk 3 (events 2001-3000) in ima-cache-0, verified",
                                   "2999 " + expected[2998], "3000 " + expected[2999],
                                   "# chunk 4 (events 3001-4000) in ima-cache-0, verified",
                                   "3001 " + expected[3000]}));
  EXPECT_EQ(run_tool({"read"}).status, 64) << "--from is required";
}

TEST(ToolAlone, ClearExitsWithoutACacheOrWithADamagedMetaBlock) {
  imatest::DiagSession diag;
  // Each command's --help exits 0 with the usage text; an unknown command or option gives 64.
  for (const char *command : {"status", "blocks", "read", "verify", "export", "drain", "replay", "metrics"}) {
    const ToolRun help = run_tool({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find("usage: imacache"), std::string::npos) << command;
  }
  EXPECT_EQ(run_tool({"--help"}).status, 0);
  EXPECT_EQ(run_tool({"bogus"}).status, 64);
  EXPECT_EQ(run_tool({"status", "--from", "1"}).status, 64);

  // Without a meta file these commands give 69, while metrics still succeeds and reports
  // cache_present 0.
  for (const char *command : {"status", "blocks", "verify", "export", "replay"}) {
    EXPECT_EQ(run_tool({command}).status, 69) << command;
  }
  const ToolRun metrics = run_tool({"metrics"});
  EXPECT_EQ(metrics.status, 0);
  EXPECT_NE(metrics.out.find("\nimacache_cache_present 0\n"), std::string::npos) << metrics.out;
  EXPECT_FALSE(std::filesystem::exists(IMA_CACHE_META_PATH)) << "inspection creates no cache";

  // A meta file of 1000 zero bytes gives 65.
  imatest::write_file(IMA_CACHE_META_PATH, std::string(1000, '\0'), 0600);
  EXPECT_EQ(run_tool({"status"}).status, 65);
  // resize_file pads with zeros, so every field is still zero at full size.
  std::filesystem::resize_file(IMA_CACHE_META_PATH, IMA_CACHE_META_SIZE);
  EXPECT_EQ(run_tool({"status"}).status, 65) << "meta_size is not set";
}

}  // namespace
