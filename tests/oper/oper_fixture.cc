/*
 * Gives the operational-data tests their helpers. Items are built from typed values, and the sets
 * recorded by the sysdb seam are read back as Items for comparison. Stored values are read,
 * written and deleted directly in sysdb under SeamPaused, so these checks are not recorded among
 * the sets under test. trace_lines returns the trace file's messages with their leading time and
 * pid removed, and OperTest sets up diagnostics, the node name and the availability file before
 * each test.
 */
#include "oper_fixture.h"

#include <sstream>

#include "support/sandbox.h"
#include "tolva/sysdb.h"

namespace imatest {
namespace {

// Copies raw bytes, so u32 and u64 items hold their values in host byte order.
std::vector<uint8_t> bytes_of(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return {b, b + n};
}

}  // namespace

void PrintTo(const Item &item, std::ostream *os) {
  *os << "{" << item.path << ", type " << item.type << ", ";
  // Strings are printed with newline and NUL escaped, so the terminating NUL that text_item adds
  // is visible in failure messages.
  if (item.type == SYSDB_TYPE_STRING) {
    *os << '"';
    for (uint8_t c : item.value) {
      if (c == '\n') *os << "\\n";
      else if (c == 0) *os << "\\0";
      else *os << static_cast<char>(c);
    }
    *os << '"';
  } else {
    *os << testing::PrintToString(item.value);
  }
  *os << "}";
}

Item u32_item(const std::string &path, uint32_t v) { return {path, SYSDB_TYPE_U32, bytes_of(&v, sizeof v)}; }
Item u64_item(const std::string &path, uint64_t v) { return {path, SYSDB_TYPE_U64, bytes_of(&v, sizeof v)}; }
Item text_item(const std::string &path, const std::string &text) {
  // The value keeps the terminating NUL: "ab" becomes 3 bytes.
  return {path, SYSDB_TYPE_STRING, bytes_of(text.c_str(), text.size() + 1)};
}

std::vector<Item> recorded_sets() {
  std::vector<Item> out;
  for (const SysdbSeam::Set &s : sysdb_seam().sets) {
    // Every recorded set is expected to use SYSDB_SET_CREATE.
    EXPECT_EQ(s.flags, SYSDB_SET_CREATE) << s.path;
    out.push_back({s.path, s.type, s.value});
  }
  return out;
}

Stored stored(const std::string &path) {
  // If bind fails, the status is returned with an empty value. Otherwise the value is copied, then
  // freed with free, and the handle is unbound.
  SeamPaused paused;
  Stored out;
  out.item.path = path;
  sysdb_handle_t h = nullptr;
  out.status = _sysdb_bind(&h, kTreeRoot, 0);
  if (out.status != 0) return out;
  void *value = nullptr;
  uint32_t length = 0;
  out.status = sysdb_item_get(h, path.c_str(), &out.item.type, &value, &length, 0);
  if (value != nullptr) out.item.value = bytes_of(value, length);
  free(value);
  _sysdb_unbind(h);
  return out;
}

bool is_stored(const std::string &path) { return stored(path).status == 0; }

void store(const Item &item) {
  SeamPaused paused;
  sysdb_handle_t h = nullptr;
  ASSERT_EQ(_sysdb_bind(&h, kTreeRoot, 0), 0u);
  EXPECT_EQ(sysdb_item_set(h, item.path.c_str(), item.type, item.value.data(),
                           static_cast<uint32_t>(item.value.size()), SYSDB_SET_CREATE),
            0u)
      << item.path;
  _sysdb_unbind(h);
}

void remove_stored(const std::string &path) {
  SeamPaused paused;
  sysdb_handle_t h = nullptr;
  ASSERT_EQ(_sysdb_bind(&h, kTreeRoot, 0), 0u);
  EXPECT_EQ(sysdb_item_delete(h, path.c_str(), 0), 0u) << path;
  _sysdb_unbind(h);
}

std::vector<std::string> trace_lines() {
  std::vector<std::string> out;
  std::istringstream in(read_file(kTraceFile));
  std::string line;
  while (std::getline(in, line)) {
    const size_t time_end = line.find(' ');
    // The first two space-separated fields (time, then pid) are dropped: "12.5 345 msg" becomes
    // "msg". A line with fewer than two spaces is kept whole.
    const size_t pid_end = time_end == std::string::npos ? time_end : line.find(' ', time_end + 1);
    out.push_back(pid_end == std::string::npos ? line : line.substr(pid_end + 1));
  }
  return out;
}

void set_node_name(const std::string &name) { write_file("/etc/tolva/platform/node_name", name + "\n"); }

// Each test starts with diagnostics set to "all", node name lc1 and an empty availability file.
// TearDown ends the diagnostics session.
void OperTest::SetUp() {
  diag_.emplace("all\n");
  set_node_name("lc1");
  write_file(kAvailabilityFile, "");
}

void OperTest::TearDown() { diag_.reset(); }

}  // namespace imatest
