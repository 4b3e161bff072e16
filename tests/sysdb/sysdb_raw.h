// Test access to the system database file behind the sysdb interface, to
// check what is really stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imatest {

struct RawItem {
  int64_t type = 0;
  std::vector<uint8_t> value;
};

// The row stored at the full path `path`, if any.
std::optional<RawItem> raw_item(const std::string &full_path);
// Number of rows in the items table.
int64_t raw_item_count();
// The database's journal mode ("wal").
std::string raw_journal_mode();

}  // namespace imatest
