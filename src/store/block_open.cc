// open_cache_block: opens an existing block file, checked, or creates a new
// one with its space reserved, zero-filled and an empty header.
//
// A new block is made whole under a temporary name and only then takes its
// own, so a creation cut short leaves no block file that a check would take
// for a damaged one: only a temporary file, which the next creation of
// that block removes. cache_size is recounted from the files once the
// block is in place.
//
// The check of an existing block re-reads its whole used part. The current
// write block is checked only by the holder of the cache write lock: in any
// other process an append may be between its record write and its digest
// write, and the walk that a failed check starts would throw that block
// away. Such readers stay within the header's used_size, which the writer
// advances only once the record is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "store/block_file.h"
#include "store/block_digest.h"
#include "store/block_path.h"
#include "store/cache_size.h"
#include "store/deferred_check.h"
#include "store/digest_threads.h"
#include "store/file_io.h"
#include "store/regular_file.h"
#include "store/unique_fd.h"
#include "store/validation.h"

namespace imacache {
namespace {

using Path = std::array<char, kPathSize>;

bool path_exists(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

constexpr const char *kNewBlockSuffix = ".new";

// Undoes a block creation that failed before the block took its name.
void drop_new_block(int block, const char *temp) {
  remove_block(temp);
  MetaWriteGuard hold;
  g_meta->blocks[block] = ima_cache_block_entry{};
}

// True while the meta block counts chunks in `block` or beyond it: its
// file must not be made again empty, or those chunks would be skipped.
bool counts_chunks_in(int block) {
  const MetaReadGuard hold;
  return g_meta->last_recorded_event >= first_event_of_block(static_cast<uint32_t>(block));
}

int create_block(int block, const char *path, int open_flags) {
  if (counts_chunks_in(block)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Block %s is missing but counted: not made again",
               path);
    (void)validate_all_blocks();  // sets the counters back to the block's start
    return -1;
  }
  const std::string temp = std::string(path) + kNewBlockSuffix;
  if (unlink(temp.c_str()) == 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Removed %s left by a creation cut short", temp.c_str());
  }
  // O_EXCL and no link followed: the zero fill runs over no file but its own.
  UniqueFd fd = open_fd(temp.c_str(), open_flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.valid()) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Failed to create block %s: %s", path,
               std::strerror(errno));
    return -1;
  }
  if (const int err = posix_fallocate(fd.get(), 0, CACHE_BLOCK_FILE_SIZE); err != 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Cannot reserve block %s: %s", path,
               std::strerror(err));
    if (err == ENOSPC) IMA_RAISE(ima_disk_cache_full, path);
    fd.reset();
    drop_new_block(block, temp.c_str());
    return -1;
  }
  if (!fill_zeros(fd.get(), CACHE_BLOCK_FILE_SIZE)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Failed to zero-fill block %s: %s", path,
               std::strerror(errno));
    fd.reset();
    drop_new_block(block, temp.c_str());
    return -1;
  }
  const block_header header = empty_block_header(time(nullptr));
  if (lseek(fd.get(), 0, SEEK_SET) != 0 || write_full(fd.get(), header_bytes(header)) != BLOCK_HEADER_SIZE) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Failed to write block header %s", path);
    fd.reset();
    drop_new_block(block, temp.c_str());
    return -1;
  }
  // Never over a block file that appeared meanwhile.
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Failed to put block %s in place: %s", path,
               std::strerror(errno));
    fd.reset();
    drop_new_block(block, temp.c_str());
    return -1;
  }
  (void)recount_cache_size();
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return -1;
  return fd.release();
}

// The current write block is left unchecked outside the drain, unless it is
// already closed (then nobody writes it any more). A full one that is not
// closed yet may be between the header of its last append and its digest.
bool needs_check(int block, uint8_t current, const block_header &header) {
  if (block != current || cache_write_lock_held()) return true;
  return header.end_time != 0;
}

// `append`, when given, is what the caller will append; `pending` then
// receives the digest the block will have after it, when that is known.
// The way out of an open whose check failed.
int found_invalid(const char *path, UniqueFd &fd) {
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Found invalid block %s", path);
  // The walk may remove this very file and reset the counters to its
  // start; nothing may then be read from or appended to it.
  fd.reset();
  (void)validate_all_blocks();
  return -1;
}

int plain_digest(const char *path, const block_header &header, uint8_t *digest) {
  return calculate_cache_block_hash(path, header.used_size, digest);
}

// The check, the whole of it now, or its digest left to `deferred`.
int check_block(int block, const char *path, const block_header &header, const PendingAppend *append,
                std::optional<PendingDigest> *pending, DeferredCheck *deferred) {
  const auto number = static_cast<uint8_t>(block);
  if (append != nullptr) return validate_block_for_append(number, path, &header, *append, *pending);
  if (deferred == nullptr) return validate_block(number, path, &header);
  if (validate_block_start(number, path, &header) != 1) return -1;
  if (deferred->start(number, path, header)) return 1;
  return validate_block_finish(number, path, &header,
                               [&](uint8_t *digest) { return plain_digest(path, header, digest); });
}

int open_existing(int block, const char *path, int open_flags, uint8_t current, const PendingAppend *append,
                  std::optional<PendingDigest> *pending, DeferredCheck *deferred) {
  OpenedFile opened = open_block_file(path, open_flags & ~(O_CREAT | O_EXCL | O_TRUNC), "open_cache_block");
  if (opened.kind == FileKind::not_regular) return found_invalid(path, opened.fd);
  UniqueFd fd = std::move(opened.fd);
  if (!fd.valid()) {
    const int err = errno;  // the caller tells a sealed block by it
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Failed to open block %s: %s", path,
               std::strerror(err));
    errno = err;
    return -1;
  }
  block_header header{};
  if (!read_block_header(fd.get(), header)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Failed to read block header %s", path);
    return -1;
  }
  if (!needs_check(block, current, header)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "open_cache_block", "Current write block %s opened without its digest check",
               path);
  } else if (check_block(block, path, header, append, pending, deferred) != 1) {
    return found_invalid(path, fd);
  }
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return -1;
  return fd.release();
}

int open_block(int block, int open_flags, int create, const PendingAppend *append,
               std::optional<PendingDigest> *pending, DeferredCheck *deferred) {
  if (g_meta == nullptr) return -1;
  Path path{};
  uint8_t current = 0;
  {
    MetaReadGuard hold;
    if (!block_path_locked(*g_meta, block, path)) return -1;
    current = g_meta->cur_write_block;
  }
  const bool exists = path_exists(path.data());
  if (create != 0 && !exists) return create_block(block, path.data(), open_flags);
  // A missing block that ought to be there: one before the current write
  // block, or the current one once chunks in it are counted (before its
  // first append it has no file yet).
  if (!exists && (block < current || (block == current && counts_chunks_in(block)))) (void)validate_all_blocks();
  return open_existing(block, path.data(), open_flags, current, append, pending, deferred);
}

}  // namespace

int open_cache_block(int block, int open_flags, int create) {
  return open_block(block, open_flags, create, nullptr, nullptr, nullptr);
}

int open_cache_block_for_append(int block, const PendingAppend &append, std::optional<PendingDigest> &pending) {
  pending.reset();
  return open_block(block, O_RDWR, 1, &append, &pending, nullptr);
}

int open_cache_block_deferred(int block, int open_flags, DeferredCheck &check) {
  return open_block(block, open_flags, 0, nullptr, nullptr, &check);
}

bool DeferredCheck::start(uint8_t block, const char *path, const block_header &header) {
  block_ = block;
  std::snprintf(path_.data(), path_.size(), "%s", path);
  header_ = header;
  result_ = FileDigest{};
  worker_ = start_digest_thread(
      [this] { result_ = digest_block_file(path_.data(), header_.used_size, block_digest_half(1)); });
  return worker_.has_value();
}

bool DeferredCheck::resolve(int32_t &fd) {
  if (!worker_) return true;
  worker_.reset();
  const int valid = validate_block_finish(block_, path_.data(), &header_, [this](uint8_t *digest) {
    if (result_.status != FileDigestStatus::done) return plain_digest(path_.data(), header_, digest);  // its line
    std::memcpy(digest, result_.digest.data(), kBlockHashSize);
    return 1;
  });
  if (valid == 1) return true;
  UniqueFd owned(fd);
  fd = -1;
  (void)found_invalid(path_.data(), owned);
  return false;
}

}  // namespace imacache
