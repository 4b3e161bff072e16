#include "cache/cache_path.h"

#include <fnmatch.h>
#include <ftw.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cache/meta_block.h"
#include "cache/private_dir.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "store/block_format.h"
#include "store/validation.h"
#include "tolva/node.h"

namespace imacache {
namespace {

constexpr int kWalkDescriptors = 64;
constexpr size_t kNodeNameSize = 32;

// The walk's callback has no user argument: the matcher travels through
// this process-wide pointer for the length of one walk.
const std::function<bool(const char *)> *g_walk_matcher = nullptr;

int remove_if_matching(const char *path, const struct stat *, int, struct FTW *) {
  if ((*g_walk_matcher)(path)) remove_block(path);
  return 0;  // always walk to the end
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

const char *choose_base() { return exists(kHardDisk) ? kHardDisk : kMiscDisk; }

// The node name with "_" replaced, so no current directory name can look
// like one of the older format.
bool node_name(std::string &out) {
  std::array<char, kNodeNameSize> name{};
  if (platform_get_node_name(name.data(), name.size()) != 0) return false;
  name.back() = '\0';
  out = name.data();
  for (char &c : out) {
    if (c == '_') c = '-';
  }
  return true;
}

// "/misc/disk1/", with its parent when the node has none.
int make_disk_directory() {
  if (mkdir("/misc", 0755) != 0 && errno != EEXIST) return -1;
  return mkdir(kMiscDisk, 0700);
}

void fail_directory() { _lstrace(attestation_agent_ltrace, lt_point_str(49), strerror(errno)); }

}  // namespace

void remove_matching(const std::string &pattern, const std::function<bool(const char *path)> &matches) {
  std::string dir = pattern.substr(0, pattern.find_last_of('/'));
  if (dir.empty()) dir = "/";
  if (!is_trusted_directory(dir.c_str(), "create_path")) return;
  g_walk_matcher = &matches;
  nftw(dir.c_str(), remove_if_matching, kWalkDescriptors, FTW_DEPTH | FTW_PHYS);
  g_walk_matcher = nullptr;
}

bool is_node_cache_path(const std::string &dir, const std::string &node, const char *path) {
  const std::string prefix = dir + kCacheDirPrefix + node + "-";
  std::string_view rest(path);
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  const size_t end = rest.find('/');
  const std::string_view stamp = rest.substr(0, end);
  if (stamp.empty()) return false;
  for (char c : stamp) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::string> this_boot_dir() {
  const char *base = exists(kHardDisk) ? kHardDisk : exists(kMiscDisk) ? kMiscDisk : nullptr;
  std::string node;
  if (base == nullptr || !node_name(node)) return std::nullopt;
  return std::string(base) + kCacheSubdir + kCacheDirPrefix + node + "-" + std::to_string(get_boot_agg_creation_time());
}

int create_path(bool fresh, bool keep_write_block) {
  // Cache files of an older format carry a further "_" after the prefix.
  const std::string old_format = std::string(choose_base()) + kCacheSubdir + kCacheDirPrefix + "*_*";
  IMA_LOG("Deleting older version cache files if present");
  remove_matching(old_format, [&](const char *path) { return fnmatch(old_format.c_str(), path, 0) == 0; });

  std::string node;
  if (!node_name(node)) {
    IMA_LOG("platform get node name failed ");
    return -1;
  }

  const char *base = nullptr;
  if (exists(kHardDisk)) {
    base = kHardDisk;
  } else if (exists(kMiscDisk)) {
    base = kMiscDisk;
  } else {
    IMA_LOG("Unable to find /harddisk:/ or /misc/disk1/");
    IMA_LOG("attempting to create /misc/disk1/");
    if (make_disk_directory() != 0) {
      IMA_LOG("directory create for ima cache failed");
      fail_directory();
      return -1;
    }
    base = kMiscDisk;
  }

  const std::string dir = std::string(base) + kCacheSubdir;
  if (fresh) {
    // Exactly this node's directories of earlier boots: a node whose name
    // merely begins with ours keeps its cache.
    IMA_LOG("Deleting old cached data");
    remove_matching(dir + kCacheDirPrefix + node + "-*",
                    [&](const char *path) { return is_node_cache_path(dir, node, path); });
  }
  if (!use_private_directory(dir.c_str(), "create_path")) {
    fail_directory();
    return -1;
  }

  ima_cache_meta &meta = *g_meta;
  const int n = std::snprintf(meta.cache_dir, sizeof meta.cache_dir, "%s%s%s-%" PRIu64, dir.c_str(), kCacheDirPrefix,
                              node.c_str(), get_boot_agg_creation_time());
  if (n < 0 || static_cast<size_t>(n) >= sizeof meta.cache_dir ||
      !use_private_directory(meta.cache_dir, "create_path")) {
    if (n >= 0 && static_cast<size_t>(n) >= sizeof meta.cache_dir) errno = ENAMETOOLONG;
    std::memset(meta.cache_dir, 0, sizeof meta.cache_dir);
    fail_directory();
    return -1;
  }

  // The block being written is rebuilt from the kernel, which keeps its
  // kernel blocks until the cache block is complete; unless the kernel no
  // longer told the position, when the file is all there is of them.
  const uint8_t write_block = meta.cur_write_block;
  std::array<char, kPathSize> path{};
  if (!keep_write_block && format_block_path(path, meta.cache_dir, write_block) && exists(path.data())) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "load_shm_meta_block", "removing block %s", path.data());
    remove_block(path.data());
  }
  IMA_LOG_AS(attest_dbg_flag_cache_lib, "load_shm_meta_block",
             "current write to block from tolva_ima investigation: %u", unsigned{write_block});
  if (write_block != 0) recreate_shm_from_cache(&g_meta);
  return 0;
}

}  // namespace imacache
