// Fixture and helpers of the statistics tests: a node named "lc1", an
// available database, debug lines switched on, and ways to look at what
// was stored and traced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/diag_session.h"
#include "sysdb_seam.h"

namespace imatest {

inline constexpr const char *kAvailabilityFile = "/pkg/lib/libsysdb.so";
inline constexpr const char *kTreeRoot = "/oper/attestation/gl/ima-cache-data/";

// An item as written or stored: path relative to kTreeRoot, type, value bytes.
struct Item {
  std::string path;
  uint32_t type = 0;
  std::vector<uint8_t> value;
  bool operator==(const Item &) const = default;
};
void PrintTo(const Item &item, std::ostream *os);

Item u32_item(const std::string &path, uint32_t v);
Item u64_item(const std::string &path, uint64_t v);
Item text_item(const std::string &path, const std::string &text);

// What the writers under test handed to sysdb_item_set, in order.
std::vector<Item> recorded_sets();

// The item stored at `path` (relative to kTreeRoot); status 0 when found.
struct Stored {
  uint32_t status = 0;
  Item item;
};
Stored stored(const std::string &path);
bool is_stored(const std::string &path);
// Stores or removes an item directly, bypassing the code under test.
void store(const Item &item);
void remove_stored(const std::string &path);

// The trace file's lines as "<flag> <text>", time and pid dropped: the
// flag matters here, some lines belong to "agent".
std::vector<std::string> trace_lines();

void set_node_name(const std::string &name);

class OperTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  SysdbSeam &seam() { return sysdb_seam(); }

 private:
  std::optional<DiagSession> diag_;
};

}  // namespace imatest
