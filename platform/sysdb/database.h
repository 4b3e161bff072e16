// The SQLite file behind the system database: one connection, the items
// table, and the statements on it.
//
// Every operation is a single statement in its own transaction, unless the
// caller opened a batch: then its operations share one transaction, taken
// with the write lock at its start, until the batch ends, so a writer holds
// the write lock across one list of items at most. SQLite's busy handler
// does the waiting; a busy result that still gets through is retried a
// bounded number of times before it becomes CERR_DB_BUSY.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tolva::sysdb {

struct StoredItem {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;  // as stored: integers little-endian, strings with their NUL
};

class Database {
 public:
  // Opens the node's database, creating its directory, file and table when
  // missing. Returns a cerr status.
  static uint32_t open(std::unique_ptr<Database> &out);

  // Stores an item; with `create` false only an existing item is replaced.
  uint32_t put(const std::string &path, uint32_t type, std::span<const uint8_t> bytes, bool create);
  uint32_t get(const std::string &path, StoredItem &item);
  // Removes one item.
  uint32_t remove(const std::string &path);
  // Removes every item whose path starts with `prefix`, which ends in "/".
  uint32_t remove_below(const std::string &prefix);

  // One transaction around the operations up to end_batch, which commits
  // what they did (a failed operation changed nothing). A batch that cannot
  // begin leaves every operation its own transaction, as without one.
  uint32_t begin_batch();
  uint32_t end_batch();

 private:
  struct CloseConnection {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
  };
  struct FinalizeStatement {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
  };
  using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

  // The statements every operation uses, prepared once per connection:
  // parsing them again for each item cost more than the item's write.
  enum class Sql : size_t { upsert, replace, select, remove, remove_range, begin, commit, rollback, count };

  uint32_t configure();
  uint32_t prepare(const char *sql, Statement &out);
  uint32_t run(const char *sql);
  uint32_t run(Sql which);
  // The cached statement `which`, prepared when first asked for. The caller
  // holds it in a Lent for the one operation.
  uint32_t cached(Sql which, sqlite3_stmt *&out);
  uint32_t bind_text(sqlite3_stmt *st, int index, const std::string &text);

  std::unique_ptr<sqlite3, CloseConnection> db_;
  // Declared after the connection: finalized before it closes.
  std::array<Statement, static_cast<size_t>(Sql::count)> statements_;
  bool in_batch_ = false;
};

}  // namespace tolva::sysdb
