// validate_all_blocks: the walk over all 200 block numbers that brings the
// meta block's block table in line with the files, drops what cannot be
// trusted and resets the write position to a current write block that is
// gone or damaged, so that its chunks are drained again from the kernel.
//
// It removes files and resets counters, so it runs only in the process that
// holds the cache write lock: a reader's walk in the middle of another
// process's append would take the block being written for damaged. The meta
// write lock is held for the whole walk; nothing called from it takes the
// meta lock.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "store/block_digest.h"
#include "store/block_path.h"
#include "store/block_reading.h"
#include "store/cache_size.h"
#include "store/digest_threads.h"
#include "store/file_io.h"
#include "store/regular_file.h"
#include "store/unique_fd.h"
#include "store/validation.h"

namespace imacache {
namespace {

enum class FileState { present, missing, unknown };

FileState file_state(const char *path) {
  struct stat st {};
  if (lstat(path, &st) == 0) return FileState::present;  // a link planted there too
  return errno == ENOENT || errno == ENOTDIR ? FileState::missing : FileState::unknown;
}

class BlockWalk {
 public:
  // `readings`, when given, receives each block's reading once its check
  // passed (start-up validation).
  BlockWalk(ima_cache_meta &meta, BlockReadings *readings) : meta_(meta), readings_(readings) {}

  // 1 when every block's state was determined, else -1.
  int run() {
    for (uint32_t block = 0; block < MAX_CACHE_BLOCKS; ++block) visit(static_cast<uint8_t>(block));
    // What the files take, now that some are gone.
    if (removed_) meta_.cache_size = block_files_size(cache_dir(meta_));
    return result_;
  }

 private:
  // A block's digest computed ahead of its visit, with the header it was
  // computed for.
  struct Ahead {
    uint8_t block = 0;
    std::array<char, kPathSize> path{};
    block_header header{};
    BlockDigest digest{};
  };

  void visit(uint8_t block) {
    const uint8_t current = meta_.cur_write_block;
    std::array<char, kPathSize> path{};
    if (!block_path_locked(meta_, block, path)) {
      result_ = -1;
      return;
    }
    switch (file_state(path.data())) {
      case FileState::present:
        if (block > current) {
          IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "Found unexpected block %s, deleting", path.data());
          remove_block(path.data());
          removed_ = true;
          clear_entry(block);
        } else {
          check(block, current, path.data());
        }
        break;
      case FileState::missing:
        missing(block, current, path.data());
        break;
      case FileState::unknown:
        // A failing stat says nothing about the block; dropping it could lose it.
        IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "Unable to determine state of the block %s", path.data());
        result_ = -1;
        break;
    }
  }

  void check(uint8_t block, uint8_t current, const char *path) {
    block_header header{};
    {
      OpenedFile opened = open_block_file(path, O_RDONLY, kName);
      if (opened.kind == FileKind::not_regular) {
        IMA_RAISE(ima_disk_corrupt_block, path);
        drop(block, current, path);
        return;
      }
      if (!opened.fd.valid() || !read_block_header(opened.fd.get(), header)) {
        IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "Unable to determine state of the block %s", path);
        result_ = -1;
        return;
      }
    }
    BlockReading reading;
    const int valid = validate_block_using(block, path, &header, [&](uint8_t *digest) {
      if (readings_ != nullptr) {
        return calculate_block_hash_by(
            path, [&](int fd) { return read_block(fd, header, readings_->buffers(), reading); }, digest);
      }
      return digest_for_check(block, current, path, header, digest);
    });
    if (valid == 1) {
      ima_cache_block_entry &entry = meta_.blocks[block];
      entry.start_event = header.start_event;
      entry.event_count = header.event_count;
      entry.duplicate_count = header.duplicate_count;
      if (readings_ != nullptr) readings_->keep(block, std::move(reading));
      return;
    }
    drop(block, current, path);
  }

  // A block found corrupt: a past one stays on disk, listed as deleted; the
  // current one goes and is drained again.
  void drop(uint8_t block, uint8_t current, const char *path) {
    if (block != current) {
      add_deleted(block);
      clear_entry(block);
    } else {
      // The counters first: a walk killed in between leaves a missing
      // block that is not counted, never a counted one that is missing.
      reset_to(block);
      remove_block(path);
      removed_ = true;
    }
  }

  // The digest of `block` for its check. The digest of the next block,
  // which the walk checks next, is computed beside it on a second thread
  // and kept for that block's own visit: it is used there, after this
  // block's effects, only if that block's header still reads the same.
  int digest_for_check(uint8_t block, uint8_t current, const char *path, const block_header &header, uint8_t *digest) {
    const std::optional<Ahead> ahead = std::exchange(ahead_, std::nullopt);
    if (ahead && ahead->block == block && std::memcmp(&ahead->header, &header, sizeof header) == 0) {
      std::memcpy(digest, ahead->digest.data(), kBlockHashSize);
      return 1;
    }
    std::optional<Ahead> next = next_to_check(block, current);
    std::optional<std::jthread> worker;
    FileDigest theirs;
    if (next) {
      worker = start_digest_thread([&theirs, &next] {
        theirs = digest_block_file(next->path.data(), next->header.used_size, block_digest_half(1));
      });
    }
    if (!worker) return calculate_cache_block_hash(path, header.used_size, digest);
    const int mine = calculate_block_hash_with(path, header.used_size, block_digest_half(0), digest);
    worker.reset();
    if (theirs.status == FileDigestStatus::done) {
      next->digest = theirs.digest;
      ahead_ = std::move(next);
    }
    return mine;
  }

  // The block after `block` when its visit will digest it: present, at
  // most the current one, with a readable header of this version. Logs
  // nothing and changes nothing.
  std::optional<Ahead> next_to_check(uint8_t block, uint8_t current) const {
    const uint32_t next = uint32_t{block} + 1;
    if (next > current || next >= MAX_CACHE_BLOCKS) return std::nullopt;
    Ahead ahead;
    ahead.block = static_cast<uint8_t>(next);
    if (!format_block_path(ahead.path, meta_.cache_dir, static_cast<int>(next))) return std::nullopt;
    const UniqueFd fd = open_regular_file(ahead.path.data(), O_RDONLY).fd;
    if (!fd.valid() || !read_block_header(fd.get(), ahead.header)) return std::nullopt;
    if (ahead.header.version != CACHE_BLOCK_VERSION) return std::nullopt;
    return ahead;
  }

  void missing(uint8_t block, uint8_t current, const char *path) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "Block not found %s", path);
    if (block > current) return;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kName, "Block is missing, resetting current write block to this %d", block);
    if (block != current) {
      IMA_RAISE(ima_disk_lost_block, path);
      add_deleted(block);
      (void)update_block_delete_label(block);
      clear_entry(block);
    } else {
      reset_to(block);
    }
  }

  // Every walk writes the list from its first slot; a walk that drops
  // nothing leaves an earlier list in place.
  void add_deleted(uint8_t block) {
    meta_.deleted_blocks[deleted_] = block;
    ++deleted_;
    meta_.deleted_block_count = deleted_;
  }

  void clear_entry(uint8_t block) { meta_.blocks[block] = ima_cache_block_entry{}; }

  // The current write block is gone: the cache continues as if it had never
  // been started, and its chunks are drained again. (cache_size follows
  // the files once the walk is done.)
  void reset_to(uint8_t block) {
    meta_.cur_write_block = block;
    meta_.last_recorded_block = kChunksPerBlock * block;
    meta_.last_recorded_event = uint64_t{kEventsPerBlock} * block;
    const ima_cache_block_entry &entry = meta_.blocks[block];
    if (entry.event_count != 0) meta_.total_dup_events -= entry.duplicate_count;
    clear_entry(block);
  }

  static constexpr const char *kName = "validate_all_blocks";
  ima_cache_meta &meta_;
  BlockReadings *readings_;
  std::optional<Ahead> ahead_;
  int result_ = 1;
  uint8_t deleted_ = 0;
  bool removed_ = false;
};

int walk_blocks(BlockReadings *readings = nullptr) {
  if (g_meta == nullptr) return -1;
  // What a walk may change, the readings of an earlier one no longer tell.
  if (BlockReadings *kept = current_readings(); kept != nullptr && kept != readings) kept->forget_all();
  MetaWriteGuard hold;
  if (!current_block(*g_meta)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_all_blocks",
               "write position %u outside the cache, validation skipped", unsigned{g_meta->cur_write_block});
    return -1;
  }
  std::array<char, kPathSize> probe{};
  if (!block_path_locked(*g_meta, 0, probe)) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_all_blocks", "no cache directory, block validation skipped");
    return -1;
  }
  return BlockWalk(*g_meta, readings).run();
}

}  // namespace

int validate_all_blocks_reading(BlockReadings &readings) {
  return c_call("validate_all_blocks", -1, [&]() -> int { return walk_blocks(&readings); });
}

}  // namespace imacache

extern "C" int validate_all_blocks(void) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    using namespace imacache;
    if (g_meta == nullptr) return -1;
    if (cache_write_lock_held()) return walk_blocks();
    CacheWriteLock lock;
    if (!lock.owns()) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "validate_all_blocks",
                 "cache write lock held by another process, block validation skipped");
      return -1;
    }
    return walk_blocks();
  });
}
