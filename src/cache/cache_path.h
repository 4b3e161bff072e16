// The creator's disk work at start-up: choosing the disk, removing cache
// files of an older format and of this node's earlier boots, creating this
// boot's cache directory, and dropping the partly written block.
#pragma once

#include <functional>
#include <string>

namespace imacache {

inline constexpr const char *kHardDisk = "/harddisk:/";
inline constexpr const char *kMiscDisk = "/misc/disk1/";
inline constexpr const char *kCacheSubdir = "ima/";
inline constexpr const char *kCacheDirPrefix = "ima_cache_";

// Runs create_path and the steps after it on the creator road. `fresh`: the
// cache starts afresh (this node's old caches go). 0, or -1 on failure.
int create_path(bool fresh);

// Removes every file and directory below the directory part of `pattern`
// whose path `matches`, contents before their directory. Not re-entrant.
void remove_matching(const std::string &pattern, const std::function<bool(const char *path)> &matches);

// True when `path` is, or lies inside, a cache directory of node `node` from
// any boot: "<dir>ima_cache_<node>-<decimal digits>".
bool is_node_cache_path(const std::string &dir, const std::string &node, const char *path);

// True when start-up removed the current write block's file in this
// process; cleared by the first call.
bool take_write_block_removed();

}  // namespace imacache
