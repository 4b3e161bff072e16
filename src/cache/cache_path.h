// The creator's disk work at start-up: choosing the disk, removing cache
// files of an older format and of this node's earlier boots, creating this
// boot's cache directory, and dropping the partly written block.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace imacache {

inline constexpr const char *kHardDisk = "/harddisk:/";
inline constexpr const char *kMiscDisk = "/misc/disk1/";
inline constexpr const char *kCacheSubdir = "ima/";
inline constexpr const char *kCacheDirPrefix = "ima_cache_";

// Runs create_path and the steps after it on the creator road. `fresh`: the
// cache starts afresh (this node's old caches go). `keep_write_block`: the
// write position came from the block files, so the write block's file is
// all there is of its chunks and stays. 0, or -1 on failure.
int create_path(bool fresh, bool keep_write_block);

// This boot's cache directory on the disk in place ("<disk>ima/ima_cache_
// <node>-<boot aggregate creation time>"), made or not; nothing without a
// disk or a node name.
std::optional<std::string> this_boot_dir();

// Removes every file and directory below the directory part of `pattern`
// whose path `matches`, contents before their directory. Not re-entrant.
void remove_matching(const std::string &pattern, const std::function<bool(const char *path)> &matches);

// True when `path` is, or lies inside, a cache directory of node `node` from
// any boot: "<dir>ima_cache_<node>-<decimal digits>".
bool is_node_cache_path(const std::string &dir, const std::string &node, const char *path);


}  // namespace imacache
