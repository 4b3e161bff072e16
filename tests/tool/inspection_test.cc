// Inspection changes nothing: with a block damaged, missing, a stray file or
// a link in place of a block, every inspecting command leaves every file of
// the cache, the meta block, the statistics database and the lock set as
// they were, and verify still reports what start-up validation would do.
// Then verify's walk over the records: holes, order, block numbers.
#include <sys/sem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imacache/meta.h"
#include "support/cache/test_cache.h"
#include "support/diag_session.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tool_support.h"

namespace {

namespace fs = std::filesystem;
using tooltest::BlockEdit;
using tooltest::run_tool;
using tooltest::ToolRun;

// 120 kernel blocks: block 0 sealed, block 1 written with 20 chunks.
constexpr uint32_t kKernelBlocks = 120;

// Every file's bytes and mode, every link's target, and the lock set's values.
struct NodeState {
  // Keyed by path; each value is "permissions:", followed by "-> target" for a link or
  // "size:digest" for a regular file, and directories get the permissions only.
  std::map<std::string, std::string> files;
  // Stays empty when the lock set cannot be found.
  std::vector<unsigned short> semaphores;
  bool operator==(const NodeState &) const = default;
};

// A missing root adds nothing; symlink_status records links themselves rather than what they point
// to.
void add_tree(NodeState &state, const fs::path &root) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path &path = it->path();
    const fs::file_status status = fs::symlink_status(path);
    // The permission bits are written as a decimal number, so mode 0644 becomes "420:".
    std::string value = std::to_string(static_cast<unsigned>(status.permissions())) + ":";
    if (fs::is_symlink(status)) {
      value += "-> " + fs::read_symlink(path).string();
    } else if (fs::is_regular_file(status)) {
      const imatest::Bytes bytes = imatest::read_bytes(path.string());
      const imatest::Digest digest = imatest::sha256(bytes);
      // The raw digest bytes are appended as characters, since only equality between snapshots
      // matters.
      value += std::to_string(bytes.size()) + ":" + std::string(digest.begin(), digest.end());
    }
    state.files[path.string()] = value;
  }
}

NodeState node_state() {
  NodeState state;
  add_tree(state, "/harddisk:");
  add_tree(state, "/dev/shm");
  add_tree(state, "/var/lib/tolva");
  // The lock set is looked up from the meta file's key with project id 1; semget with flags 0 only
  // finds an existing set and never creates one.
  const key_t key = ftok(IMA_CACHE_META_PATH, 1);
  const int set = semget(key, 4, 0);
  if (set >= 0) {
    state.semaphores.resize(4);
    semctl(set, 0, GETALL, state.semaphores.data());
  }
  return state;
}

// The one finding object of `kind` for `block` in verify's JSON, or "".
std::string finding(const std::string &json, const std::string &kind, unsigned block) {
  // The trailing comma keeps block 1 from matching block 10: for kind damaged_block and block 0
  // the head is {"kind": "damaged_block", "block": 0, and the result runs up to the first closing
  // brace.
  const std::string head = "{\"kind\": \"" + kind + "\", \"block\": " + std::to_string(block) + ",";
  const size_t at = json.find(head);
  if (at == std::string::npos) return {};
  return json.substr(at, json.find('}', at) - at + 1);
}

class Inspection : public ::testing::Test {
 protected:
  // Drains into the cache before dir_ is read; EXPECT lets construction go on if the drain fails.
  Inspection() : kernel_(tooltest::make_node(kKernelBlocks, true, true)) {
    const ToolRun drain = run_tool({"drain"});
    EXPECT_EQ(drain.status, 0) << drain.err;
    dir_ = tooltest::cache_dir();
  }
  std::string block(int n) const { return dir_ + "/ima-cache-" + std::to_string(n); }

  imatest::DiagSession diag_{};
  kernelsim::KernelSim kernel_;
  std::string dir_;
};

// XOR with 0x20 toggles one bit, so the byte always differs from what it was.
void flip_byte(const std::string &path, std::streamoff offset) {
  // The file is made writable before it is opened for in-place writing.
  imatest::make_mutable(path);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(offset);
  char c = 0;
  file.read(&c, 1);
  c ^= 0x20;
  file.seekp(offset);
  file.write(&c, 1);
}

// damage is applied before the snapshot; kind and block pick the finding, and startup is the value
// its "startup" field must hold.
struct DamageCase {
  const char *name;
  void (*damage)(const Inspection &, const std::string &dir);
  const char *kind;
  unsigned block;
  const char *startup;
};
// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }


class InspectionCases : public Inspection, public ::testing::WithParamInterface<DamageCase> {
 public:
  // Static, because the captureless damage functions cannot reach the fixture's block(); it builds
  // the same file name.
  static std::string block_of(const std::string &dir, int n) { return dir + "/ima-cache-" + std::to_string(n); }
};

TEST_P(InspectionCases, ChangeNothingAndVerifyReportsWhatStartUpWouldDo) {
  const DamageCase &c = GetParam();
  // The damage is made before the snapshot, so only changes caused by the commands count.
  c.damage(*this, dir_);
  const NodeState before = node_state();
  ASSERT_FALSE(before.files.empty());
  // Four values show that the lock set exists, so the comparison covers it.
  ASSERT_EQ(before.semaphores.size(), 4u);

  const ToolRun verify = run_tool({"verify", "--json"});
  EXPECT_EQ(verify.status, 1);
  const std::string found = finding(verify.out, c.kind, c.block);
  ASSERT_FALSE(found.empty()) << verify.out;
  EXPECT_NE(found.find(std::string("\"startup\": \"") + c.startup + "\""), std::string::npos) << found;

  for (const std::vector<std::string> &command :
       std::vector<std::vector<std::string>>{{"verify"}, {"status"}, {"status", "--json"}, {"blocks"},
                                             {"blocks", "--json"}, {"export"}, {"replay"}, {"metrics"}}) {
    const ToolRun run = run_tool(command);
    // Any exit status other than 2 is accepted, since findings may give 1.
    EXPECT_NE(run.status, 2) << command[0] << ": " << run.err;
  }
  // /tmp is outside the three snapshot trees, so what this writes there is not counted as a
  // change.
  EXPECT_NE(run_tool({"export", "--binary"}, "/tmp/list.bin").status, 2);
  // One comparison after every command, against the state taken before the first.
  EXPECT_TRUE(node_state() == before) << "an inspecting command changed the node";
}

INSTANTIATE_TEST_SUITE_P(
    Damage, InspectionCases,
    ::testing::Values(
        DamageCase{"SealedBlockByte", [](const Inspection &, const std::string &dir) {
                     flip_byte(InspectionCases::block_of(dir, 0), 5000);
                   }, "damaged_block", 0, "mark_deleted"},
        DamageCase{"WriteBlockByte", [](const Inspection &, const std::string &dir) {
                     flip_byte(InspectionCases::block_of(dir, 1), 3000);
                   }, "damaged_block", 1, "reset_to"},
        DamageCase{"PastBlockGone", [](const Inspection &, const std::string &dir) {
                     imatest::make_mutable(InspectionCases::block_of(dir, 0));
                     fs::remove(InspectionCases::block_of(dir, 0));
                   }, "missing_block", 0, "mark_deleted"},
        DamageCase{"StrayFile", [](const Inspection &, const std::string &dir) {
                     imatest::write_file(InspectionCases::block_of(dir, 9), std::string(100, 'x'), 0600);
                   }, "stray_block", 9, "remove"},
        DamageCase{"LinkInPlaceOfABlock", [](const Inspection &, const std::string &dir) {
                     imatest::make_mutable(InspectionCases::block_of(dir, 0));
                     fs::remove(InspectionCases::block_of(dir, 0));
                     // The link is created at block 0's name and points to block 1.
                     fs::create_symlink(InspectionCases::block_of(dir, 1), InspectionCases::block_of(dir, 0));
                   }, "damaged_block", 0, "undetermined"}),
    [](const ::testing::TestParamInfo<DamageCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(Inspection, StatusAndBlocksShowTheCacheWithoutStartingTheLibrary) {
  const ToolRun blocks = run_tool({"blocks", "--json"});
  ASSERT_EQ(blocks.status, 0) << blocks.err;
  // Size differs from run to run, so only the text up to it is compared: block 0 is sealed with
  // events 1-100000.
  EXPECT_TRUE(blocks.out.starts_with(
      "{\"blocks\": [{\"block\": 0, \"state\": \"sealed\", \"reason\": null, \"events\": 100000, "
      "\"first_event\": 1, \"last_event\": 100000, \"duplicates\": 0, \"size\": "))
      << blocks.out;
  // Block 1's 20000 events continue from 100001 to 120000, 20 chunks of 1000 events each.
  EXPECT_NE(blocks.out.find("}, {\"block\": 1, \"state\": \"written\", \"reason\": null, \"events\": 20000, "
                            "\"first_event\": 100001, \"last_event\": 120000, \"duplicates\": 0, \"size\": "),
            std::string::npos)
      << blocks.out;
  EXPECT_TRUE(blocks.out.ends_with("}]}\n")) << blocks.out;
  const ToolRun verify = run_tool({"verify", "--json"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  // The totals add up: 2 blocks, 100 + 20 = 120 chunks and 120000 events, with no findings.
  EXPECT_EQ(verify.out,
            "{\"signing_enabled\": true, \"blocks\": 2, \"chunks\": 120, \"events\": 120000, \"chain_links\": 120, "
            "\"signatures\": 120, \"finding_count\": 0, \"findings\": []}\n");
}

// Verify's own walk over the records of the write block, each change made
// with the header and the digest fixed up so that only the walk can see it.
struct RecordCase {
  const char *name;
  void (*edit)(BlockEdit &);
  const char *kind;
  const char *detail;  // a part of the finding object
};
void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }


class RecordCases : public Inspection, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordCases, VerifyFindsIt) {
  const RecordCase &c = GetParam();
  {
    BlockEdit edit(block(1));
    ASSERT_EQ(edit.records(), 20u);
    c.edit(edit);
    edit.save();
  }
  const ToolRun block_check = run_tool({"blocks"});
  // Only the record walk may notice the change, so the blocks listing must not call the block
  // corrupt.
  EXPECT_EQ(block_check.out.find("corrupt"), std::string::npos) << "the digest was fixed up: " << block_check.out;
  const ToolRun verify = run_tool({"verify", "--json"});
  EXPECT_EQ(verify.status, 1);
  const std::string found = finding(verify.out, c.kind, 1);
  ASSERT_FALSE(found.empty()) << verify.out;
  EXPECT_NE(found.find(c.detail), std::string::npos) << found;
}

// Record i of block 1 holds events 100001+1000i to 101000+1000i and kernel block 101+i, so record
// 5 covers 105001-106000 and kernel block 106, and record 19 covers 119001-120000.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordCases,
    ::testing::Values(
        RecordCase{"CutRecord", [](BlockEdit &e) { e.remove(5); }, "chain_hole",
                   "\"first_event\": 105001, \"last_event\": 106000"},
        RecordCase{"CutLastRecord", [](BlockEdit &e) { e.remove(19); }, "chain_hole",
                   "\"first_event\": 119001, \"last_event\": 120000"},
        RecordCase{"SwappedRecords", [](BlockEdit &e) {
                     // Both records are copied before either is replaced, since the first replace
                     // changes what record(5) returns.
                     const imatest::Bytes fifth = e.record(5), sixth = e.record(6);
                     e.replace(5, sixth);
                     e.replace(6, fifth);
                   }, "record_order", "events 105001-106000 come again or out of order"},
        RecordCase{"MovedBlockData", [](BlockEdit &e) {
                     // Record 5 carries record 6's data, so the finding names kernel block 107.
                     e.replace(5, tooltest::chunk_with_data(e.record(5), tooltest::block_data_of(e.record(6))));
                   }, "block_number", "signed as kernel block 107"},
        RecordCase{"NotAKernelBlock", [](BlockEdit &e) {
                     e.replace(5, tooltest::chunk_with_data(e.record(5), imatest::Bytes(300, 0xEE)));
                   }, "kernel_block", "kernel block 106 (events 105001-106000): not a kernel block"},
        RecordCase{"ForeignStartEvent", [](BlockEdit &e) {
                     // The 1001 passed here falls within block 0's events 1-100000, which the
                     // finding names.
                     e.replace(5, tooltest::chunk_with_data(e.record(5), tooltest::block_data_of(e.record(5)), 1001));
                   }, "record_order", "which belong to block 0"}),
    [](const ::testing::TestParamInfo<RecordCase> &param_info) { return std::string(param_info.param.name); });

}  // namespace
