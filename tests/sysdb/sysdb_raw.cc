/*
 * Reads the system database file directly through SQLite, so tests can check what the sysdb
 * interface actually stored. Each query opens its own read-only connection with open_db and
 * prepares one statement. Because Stmt is declared after Db, the statement is finalized before the
 * connection closes. On failure a query records a gtest failure and returns a marker value:
 * nullopt, -1 or an empty string.
 */
#include "sysdb/sysdb_raw.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

#include "tolva/sysdb.h"

namespace imatest {
namespace {

struct Close {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, Close>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

Db open_db() {
  sqlite3 *raw = nullptr;
  // Opened read-only, so a query never creates the file or changes it.
  const int rc = sqlite3_open_v2(TOLVA_SYSDB_PATH, &raw, SQLITE_OPEN_READONLY, nullptr);
  // The handle is owned at once, so it is closed even when the open fails.
  Db db(raw);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
  // A writer's lock makes a query wait up to 5000 ms instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Stmt prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db);
  return Stmt(raw);
}

}  // namespace

std::optional<RawItem> raw_item(const std::string &full_path) {
  Db db = open_db();
  Stmt st = prepare(db.get(), "SELECT type, value FROM items WHERE path = ?1");
  if (!st) return std::nullopt;
  sqlite3_bind_text(st.get(), 1, full_path.c_str(), -1, SQLITE_TRANSIENT);
  // No matching row and a step error both give nullopt.
  if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  RawItem item;
  item.type = sqlite3_column_int64(st.get(), 0);
  const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(st.get(), 1));
  // A zero-length blob comes back as a null pointer with 0 bytes, which gives an empty vector.
  item.value.assign(data, data + sqlite3_column_bytes(st.get(), 1));
  return item;
}

int64_t raw_item_count() {
  Db db = open_db();
  Stmt st = prepare(db.get(), "SELECT count(*) FROM items");
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(st.get(), 0);
}

std::string raw_journal_mode() {
  Db db = open_db();
  Stmt st = prepare(db.get(), "PRAGMA journal_mode");
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return "";
  // The text is copied into the returned string before the statement and connection are released.
  return reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 0));
}

}  // namespace imatest
