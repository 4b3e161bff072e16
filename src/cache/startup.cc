// Library start-up: every process maps the shared meta block; the first one
// after the object disappeared builds it, later ones validate the cache
// when nobody else is working on it.
#include <sys/stat.h>

#include <cstring>

#include "cache/cache_lock.h"
#include "cache/cache_path.h"
#include "cache/files_position.h"
#include "cache/recovery.h"
#include "cache/meta_block.h"
#include "cache/private_dir.h"
#include "cache/shm_meta.h"
#include "cache/startup_validation.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "store/validation.h"

namespace imacache {
namespace {

constexpr const char *kStep = "load_shm_meta_block";

bool g_initialised = false;

// The builder fills the block nobody else can use yet (they wait for its
// flock), so it writes without the meta lock except where a callee takes it.
int build_meta_block(const ShmSetup &setup) {
  initialise_meta_block(*g_meta, setup.sem_id);
  const uint32_t probed = probe_kernel_position();
  apply_kernel_position(&g_meta, probed);
  // The running boot's cache is never taken for a fresh one while its
  // directory holds a closed block: when the kernel no longer tells the
  // position, the block files do.
  bool from_files = false;
  if (g_meta->cur_write_block == 0 && !kernel_gave_position(probed)) {
    if (const std::optional<std::string> dir = this_boot_dir()) {
      if (const std::optional<FilesPosition> position = position_from_files(*dir)) {
        MetaWriteGuard hold;
        g_meta->cur_write_block = position->write_block;
        g_meta->last_recorded_block = position->last_chunk;
        g_meta->last_recorded_event = uint64_t{kEventsPerChunk} * position->last_chunk;
        from_files = true;
      }
    }
  }
  const bool fresh = g_meta->cur_write_block == 0 && !from_files;
  if (fresh) clear_oper_stats_for_node();
  return create_path(fresh, from_files);
}

// What a later process reads from the shared block is bounded before it is
// used: a block that lies is refused, never followed.
bool meta_block_in_bounds(const ima_cache_meta &meta) {
  const char *wrong = nullptr;
  if (!current_block(meta)) {
    wrong = "write block outside the cache";
  } else if (meta.deleted_block_count > kCacheBlocks) {
    wrong = "deleted-block count beyond the cache";
  } else if (!cache_dir(meta).empty() && !usable_cache_dir(meta)) {
    wrong = "cache directory not a cache directory of the disks";
  } else {
    for (const uint8_t block : deleted_blocks(meta)) {
      if (!is_cache_block(block)) wrong = "deleted block outside the cache";
    }
  }
  if (wrong == nullptr) return true;
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "%s is damaged (%s): not used", kMetaName, wrong);
  IMA_RAISE(init, "shared meta block damaged");
  return false;
}

int join_meta_block() {
  ima_cache_meta &meta = *g_meta;
  if (!meta_block_in_bounds(meta)) return -1;
  if (meta.cache_dir[0] == '\0' || !use_private_directory(meta.cache_dir, kStep)) {
    std::memset(meta.cache_dir, 0, sizeof meta.cache_dir);
    return -1;
  }

  CacheWriteLock lock;
  if (!lock.owns()) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "cache validation not required as agent/cron is operating on cache");
    return 0;
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "cache lock accquired for cache validation");
  if (check_lc_running_as_container() != 1) {
    if (validate_all_chunks() != 0) IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "chunk validation failed");
    validate_chunk_signature_on_startup();
  }
  return 0;
}

int start_up() {
  ShmSetup setup;
  if (load_shm_meta_block(setup) != 0) return -1;
  if (!setup.builder) {
    // A later process keeps its mapping even when it cannot use the directory.
    return join_meta_block();
  }
  if (build_meta_block(setup) != 0) {
    cleanup_failed_start(setup);
    return -1;
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, kStep, "%s built", kMetaName);
  finish_building(setup);
  return 0;
}

}  // namespace
}  // namespace imacache

extern "C" int at_ima_cache_init(void) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    imacache::g_meta = nullptr;
    if (imacache::start_up() == 0) return 1;
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_init", "\n IMA Cache init failed ");
    return -1;
  });
}

extern "C" int at_ima_cache_lib_init(void) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    if (imacache::g_initialised) return 1;
    if (at_ima_cache_init() == 1) {
      imacache::g_initialised = true;
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_lib_init", "IMA cache initialised");
      return 1;
    }
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_lib_init", "IMA Cache init failed");
    return -1;
  });
}
