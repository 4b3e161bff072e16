// The system database's C interface: argument and path checks, the handle,
// and the calls into the SQLite file.
#include "tolva/sysdb.h"
#include "tolva/sysdb_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "sysdb/database.h"
#include "sysdb/value.h"
#include "tolva/cerr.h"

struct sysdb_handle {
  std::unique_ptr<tolva::sysdb::Database> db;
  std::string root;  // absolute, ends in "/"
  // The database file the connection opened.
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

using tolva::sysdb::Database;

enum class Target { item, subtree };

struct Resolved {
  std::string path;
  Target target;
};

// "/" or "/a/b" (a trailing "/" allowed); returned with its trailing "/".
std::optional<std::string> normalised_root(const char *root) {
  if (root == nullptr || root[0] != '/') return std::nullopt;
  std::string_view rest(root + 1);
  if (rest.empty()) return std::string("/");
  if (rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.back() == '/' || !tolva::is_plain_relative_path(rest)) return std::nullopt;
  std::string out = "/";
  out += rest;
  out += '/';
  return out;
}

// The full path of a relative item path, or of a subtree when it ends in "/".
std::optional<Resolved> resolve(const sysdb_handle &h, const char *path) {
  if (path == nullptr) return std::nullopt;
  std::string_view rel(path);
  Target target = Target::item;
  if (!rel.empty() && rel.back() == '/') {
    rel.remove_suffix(1);
    target = Target::subtree;
  }
  if (rel.empty() || rel.back() == '/' || !tolva::is_plain_relative_path(rel)) return std::nullopt;
  Resolved out{h.root, target};
  out.path += rel;
  if (target == Target::subtree) out.path += '/';
  return out;
}

// One idle connection kept by the process between bindings: opening the
// database and closing it (whose last close checkpoints the log with its
// flushes) cost more than a binding's items. It is used again only by the
// process that opened it (a forked child opens its own and leaves its
// parent's untouched) and only while the database file is still the one
// it opened; checkpoints are left to SQLite's automatic ones.
class KeptConnection {
 public:
  ~KeptConnection() { abandon_if_inherited(); }

  // The kept connection into `h`, when it is this process's and the file
  // at the path is still the one it opened.
  bool take(sysdb_handle &h) {
    const std::lock_guard lock(mutex_);
    abandon_if_inherited();
    if (!db_) return false;
    struct stat now {};
    if (stat(TOLVA_SYSDB_PATH, &now) != 0 || now.st_dev != device_ || now.st_ino != inode_) {
      db_.reset();
      return false;
    }
    h.db = std::move(db_);
    h.device = device_;
    h.inode = inode_;
    return true;
  }

  void give_back(sysdb_handle &h) {
    const std::lock_guard lock(mutex_);
    abandon_if_inherited();
    if (db_) return;  // another binding's is kept: this one closes
    db_ = std::move(h.db);
    pid_ = getpid();
    device_ = h.device;
    inode_ = h.inode;
  }

 private:
  // A connection of the parent process is never used or closed here. It
  // stays listed (reachable) where memory allows; never thrown past here.
  void abandon_if_inherited() noexcept {
    if (!db_ || pid_ == getpid()) return;
    Database *parents = db_.release();
    try {
      abandoned().push_back(parents);
    } catch (const std::bad_alloc &) {
    }
  }
  static std::vector<Database *> &abandoned() {
    static std::vector<Database *> connections;
    return connections;
  }

  std::mutex mutex_;
  std::unique_ptr<Database> db_;
  pid_t pid_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

KeptConnection g_kept;

// Allocation failures inside become a status at the C boundary.
template <typename Body>
uint32_t guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return CERR_NO_MEMORY;
  }
}

}  // namespace

extern "C" uint32_t _sysdb_bind(sysdb_handle_t *handle, const char *root, uint32_t flags) {
  if (handle == nullptr) return CERR_INVALID_ARGUMENT;
  *handle = nullptr;
  return guarded([&]() -> uint32_t {
    std::optional<std::string> normalised = normalised_root(root);
    if (flags != 0 || !normalised) return CERR_INVALID_ARGUMENT;
    auto h = std::make_unique<sysdb_handle>();
    h->root = std::move(*normalised);
    if (!g_kept.take(*h)) {
      if (uint32_t status = Database::open(h->db); status != CERR_OK) return status;
      struct stat opened {};
      // Kept afterwards only when it can be told again.
      if (stat(TOLVA_SYSDB_PATH, &opened) == 0) {
        h->device = opened.st_dev;
        h->inode = opened.st_ino;
      }
    }
    *handle = h.release();
    return CERR_OK;
  });
}

extern "C" uint32_t _sysdb_unbind(sysdb_handle_t handle) {
  std::unique_ptr<sysdb_handle> owned(handle);
  if (!owned) return CERR_OK;
  (void)owned->db->end_batch();  // a batch left open keeps what it did
  if (owned->inode != 0) g_kept.give_back(*owned);
  return CERR_OK;
}

extern "C" uint32_t sysdb_item_set(sysdb_handle_t h, const char *path, uint32_t type, const void *value,
                                   uint32_t length, uint32_t flags) {
  if (h == nullptr || value == nullptr || (flags & ~SYSDB_SET_CREATE) != 0) return CERR_INVALID_ARGUMENT;
  return guarded([&]() -> uint32_t {
    std::optional<Resolved> target = resolve(*h, path);
    if (!target || target->target != Target::item) return CERR_INVALID_ARGUMENT;
    std::vector<uint8_t> stored;
    const std::span<const uint8_t> bytes(static_cast<const uint8_t *>(value), length);
    if (uint32_t status = tolva::sysdb::encode_value(type, bytes, stored); status != CERR_OK) return status;
    return h->db->put(target->path, type, stored, (flags & SYSDB_SET_CREATE) != 0);
  });
}

extern "C" uint32_t sysdb_item_get(sysdb_handle_t h, const char *path, uint32_t *type, void **value,
                                   uint32_t *length, uint32_t flags) {
  if (value != nullptr) *value = nullptr;
  if (length != nullptr) *length = 0;
  if (h == nullptr || value == nullptr || flags != 0) return CERR_INVALID_ARGUMENT;
  return guarded([&]() -> uint32_t {
    std::optional<Resolved> target = resolve(*h, path);
    if (!target || target->target != Target::item) return CERR_INVALID_ARGUMENT;
    tolva::sysdb::StoredItem item;
    if (uint32_t status = h->db->get(target->path, item); status != CERR_OK) return status;
    if (type != nullptr && *type != 0 && *type != item.type) return CERR_TYPE_MISMATCH;
    std::vector<uint8_t> bytes;
    if (uint32_t status = tolva::sysdb::decode_value(item.type, item.bytes, bytes); status != CERR_OK) {
      return status;
    }
    void *copy = std::malloc(bytes.size());
    if (copy == nullptr) return CERR_NO_MEMORY;
    std::memcpy(copy, bytes.data(), bytes.size());
    *value = copy;
    if (type != nullptr) *type = item.type;
    if (length != nullptr) *length = static_cast<uint32_t>(bytes.size());
    return CERR_OK;
  });
}

extern "C" uint32_t sysdb_item_delete(sysdb_handle_t h, const char *path, uint32_t flags) {
  if (h == nullptr || flags != 0) return CERR_INVALID_ARGUMENT;
  return guarded([&]() -> uint32_t {
    std::optional<Resolved> target = resolve(*h, path);
    if (!target) return CERR_INVALID_ARGUMENT;
    return target->target == Target::item ? h->db->remove(target->path) : h->db->remove_below(target->path);
  });
}

extern "C" uint32_t sysdb_batch_begin(sysdb_handle_t h) {
  if (h == nullptr) return CERR_INVALID_ARGUMENT;
  return guarded([&]() -> uint32_t { return h->db->begin_batch(); });
}

extern "C" uint32_t sysdb_batch_end(sysdb_handle_t h) {
  if (h == nullptr) return CERR_INVALID_ARGUMENT;
  return guarded([&]() -> uint32_t { return h->db->end_batch(); });
}
