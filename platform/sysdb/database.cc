#include "sysdb/database.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "common/private_files.h"
#include "tolva/cerr.h"
#include "tolva/sysdb.h"

namespace tolva::sysdb {
namespace {

// SQLite waits this long for another writer's lock before it gives up ...
constexpr int kBusyTimeoutMs = 5000;
// ... and a busy result that bypasses the wait (a stale WAL snapshot, WAL
// recovery by another process) is retried this many more times.
constexpr int kBusyRetries = 8;

constexpr const char *kCreateTable =
    "CREATE TABLE IF NOT EXISTS items(path TEXT PRIMARY KEY, type INTEGER NOT NULL, value BLOB NOT NULL)";
constexpr const char *kUpsert =
    "INSERT INTO items(path, type, value) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(path) DO UPDATE SET type = excluded.type, value = excluded.value";
constexpr const char *kReplace = "UPDATE items SET type = ?2, value = ?3 WHERE path = ?1";
constexpr const char *kSelect = "SELECT type, value FROM items WHERE path = ?1";
constexpr const char *kDelete = "DELETE FROM items WHERE path = ?1";
// Paths compare bytewise; with ?1 = "p/" and ?2 = "p0" ('/' + 1) the range
// holds exactly the paths that start with "p/".
constexpr const char *kDeleteRange = "DELETE FROM items WHERE path >= ?1 AND path < ?2";

// Indexed by Database::Sql.
constexpr std::array<const char *, 8> kCachedSql = {kUpsert, kReplace,          kSelect, kDelete,
                                                    kDeleteRange, "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};

// A cached statement lent to one operation: reset and unbound when it goes
// back, so that none keeps a read transaction (or a bound value) open
// between operations.
class Lent {
 public:
  explicit Lent(sqlite3_stmt *st) : st_(st) {}
  ~Lent() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Lent(const Lent &) = delete;
  Lent &operator=(const Lent &) = delete;

 private:
  sqlite3_stmt *st_;
};

bool is_busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

void pause_before_retry(int attempt) { std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt)); }

uint32_t status_of(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return CERR_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return CERR_DB_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return CERR_DB_CORRUPT;
    case SQLITE_NOMEM:
      return CERR_NO_MEMORY;
    case SQLITE_FULL:
      return CERR_ERRNO(ENOSPC);
    case SQLITE_CANTOPEN:
      return CERR_DB_UNAVAILABLE;
    default:
      return CERR_DB_ERROR;
  }
}

int step(sqlite3_stmt *st) {
  int rc = sqlite3_step(st);
  for (int attempt = 1; is_busy(rc) && attempt <= kBusyRetries; ++attempt) {
    sqlite3_reset(st);
    pause_before_retry(attempt);
    rc = sqlite3_step(st);
  }
  return rc;
}

// Steps a statement through every row it gives; its status.
uint32_t step_to_end(sqlite3_stmt *st) {
  int rc = step(st);
  while (rc == SQLITE_ROW) rc = step(st);
  return status_of(rc);
}

}  // namespace

uint32_t Database::open(std::unique_ptr<Database> &out) {
  const std::string parent = std::filesystem::path(TOLVA_SYSDB_DIR).parent_path();
  if (int err = make_directories(parent, 0755); err != 0) return CERR_ERRNO(err);
  if (int err = make_directories(TOLVA_SYSDB_DIR, 0700); err != 0) return CERR_ERRNO(err);
  // Another user's directory would let that user swap the database.
  if (int err = check_private_directory(TOLVA_SYSDB_DIR); err != 0) return CERR_ERRNO(err);

  auto db = std::make_unique<Database>();
  sqlite3 *raw = nullptr;
  const int rc = sqlite3_open_v2(TOLVA_SYSDB_PATH, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db->db_.reset(raw);  // a failed open still hands out a connection to close
  if (rc != SQLITE_OK) return status_of(rc);
  if (uint32_t status = db->configure(); status != CERR_OK) return status;
  out = std::move(db);
  return CERR_OK;
}

// WAL lets readers go on while one process writes; NORMAL syncing keeps
// every committed item across a crash of the process (only a power loss can
// take back the last commits), without a flush per statistic.
uint32_t Database::configure() {
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
  Statement st;
  if (uint32_t status = prepare("PRAGMA journal_mode=WAL", st); status != CERR_OK) return status;
  const int rc = step(st.get());
  if (rc != SQLITE_ROW) return status_of(rc);
  const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 0));
  if (mode == nullptr || std::strcmp(mode, "wal") != 0) return CERR_DB_ERROR;
  st.reset();
  if (uint32_t status = run("PRAGMA synchronous=NORMAL"); status != CERR_OK) return status;
  return run(kCreateTable);
}

uint32_t Database::prepare(const char *sql, Statement &out) {
  sqlite3_stmt *raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
  for (int attempt = 1; is_busy(rc) && attempt <= kBusyRetries; ++attempt) {
    pause_before_retry(attempt);
    rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
  }
  out.reset(raw);
  if (rc != SQLITE_OK) return status_of(rc);
  return raw != nullptr ? CERR_OK : CERR_DB_ERROR;
}

uint32_t Database::cached(Sql which, sqlite3_stmt *&out) {
  static_assert(kCachedSql.size() == static_cast<size_t>(Sql::count));
  Statement &slot = statements_[static_cast<size_t>(which)];
  if (!slot) {
    if (uint32_t status = prepare(kCachedSql[static_cast<size_t>(which)], slot); status != CERR_OK) return status;
  }
  out = slot.get();
  return CERR_OK;
}

uint32_t Database::run(Sql which) {
  sqlite3_stmt *st = nullptr;
  if (uint32_t status = cached(which, st); status != CERR_OK) return status;
  const Lent lent(st);
  return step_to_end(st);
}

uint32_t Database::run(const char *sql) {
  Statement st;
  if (uint32_t status = prepare(sql, st); status != CERR_OK) return status;
  return step_to_end(st.get());
}

uint32_t Database::bind_text(sqlite3_stmt *st, int index, const std::string &text) {
  return status_of(sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

uint32_t Database::put(const std::string &path, uint32_t type, std::span<const uint8_t> bytes, bool create) {
  sqlite3_stmt *st = nullptr;
  if (uint32_t status = cached(create ? Sql::upsert : Sql::replace, st); status != CERR_OK) return status;
  const Lent lent(st);
  if (uint32_t status = bind_text(st, 1, path); status != CERR_OK) return status;
  if (int rc = sqlite3_bind_int64(st, 2, type); rc != SQLITE_OK) return status_of(rc);
  if (int rc = sqlite3_bind_blob64(st, 3, bytes.data(), bytes.size(), SQLITE_TRANSIENT); rc != SQLITE_OK) {
    return status_of(rc);
  }
  const int rc = step(st);
  if (rc != SQLITE_DONE) return status_of(rc);
  if (!create && sqlite3_changes(db_.get()) == 0) return CERR_NOT_FOUND;
  return CERR_OK;
}

uint32_t Database::get(const std::string &path, StoredItem &item) {
  sqlite3_stmt *st = nullptr;
  if (uint32_t status = cached(Sql::select, st); status != CERR_OK) return status;
  const Lent lent(st);
  if (uint32_t status = bind_text(st, 1, path); status != CERR_OK) return status;
  const int rc = step(st);
  if (rc == SQLITE_DONE) return CERR_NOT_FOUND;
  if (rc != SQLITE_ROW) return status_of(rc);

  const sqlite3_int64 type = sqlite3_column_int64(st, 0);
  if (type <= 0 || type > UINT32_MAX) return CERR_DB_CORRUPT;
  const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(st, 1));
  const int size = sqlite3_column_bytes(st, 1);
  if (size < 0 || (size > 0 && data == nullptr)) return CERR_DB_CORRUPT;
  item.type = static_cast<uint32_t>(type);
  item.bytes.assign(data, data + size);
  return CERR_OK;
}

uint32_t Database::begin_batch() {
  if (in_batch_) return CERR_INVALID_ARGUMENT;
  const uint32_t status = run(Sql::begin);
  in_batch_ = status == CERR_OK;
  return status;
}

uint32_t Database::end_batch() {
  if (!in_batch_) return CERR_OK;
  in_batch_ = false;
  // A failure that rolled the whole transaction back (out of memory, disk
  // full, I/O) has ended it already; its operation reported the failure.
  if (sqlite3_get_autocommit(db_.get()) != 0) return CERR_OK;
  const uint32_t status = run(Sql::commit);
  if (status != CERR_OK) (void)run(Sql::rollback);
  return status;
}

uint32_t Database::remove(const std::string &path) {
  sqlite3_stmt *st = nullptr;
  if (uint32_t status = cached(Sql::remove, st); status != CERR_OK) return status;
  const Lent lent(st);
  if (uint32_t status = bind_text(st, 1, path); status != CERR_OK) return status;
  const int rc = step(st);
  if (rc != SQLITE_DONE) return status_of(rc);
  return sqlite3_changes(db_.get()) > 0 ? CERR_OK : CERR_NOT_FOUND;
}

uint32_t Database::remove_below(const std::string &prefix) {
  if (prefix.empty() || prefix.back() != '/') return CERR_INVALID_ARGUMENT;
  std::string upper = prefix;
  upper.back() = '/' + 1;
  sqlite3_stmt *st = nullptr;
  if (uint32_t status = cached(Sql::remove_range, st); status != CERR_OK) return status;
  const Lent lent(st);
  if (uint32_t status = bind_text(st, 1, prefix); status != CERR_OK) return status;
  if (uint32_t status = bind_text(st, 2, upper); status != CERR_OK) return status;
  const int rc = step(st);
  if (rc != SQLITE_DONE) return status_of(rc);
  return sqlite3_changes(db_.get()) > 0 ? CERR_OK : CERR_NOT_FOUND;
}

}  // namespace tolva::sysdb
