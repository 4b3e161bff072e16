/*
 * Takes a copy of the mapped meta block under the meta read lock and classifies one block file.
 * inspect_block checks, in order, the deleted list, the path, whether the file exists, the header,
 * the version and, optionally, the digest. It stops at the first state it finds.
 */
#include "inspect/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "store/file_io.h"
#include "store/regular_file.h"
#include "store/unique_fd.h"

namespace imacache {

// Before the library maps g_meta this returns null. The copy is allocated before the guard is
// taken, so only the memcpy runs under the read lock, which is released on return.
std::unique_ptr<ima_cache_meta> copy_meta_block() {
  if (g_meta == nullptr) return nullptr;
  auto copy = std::make_unique<ima_cache_meta>();
  const MetaReadGuard hold;
  std::memcpy(copy.get(), g_meta, sizeof *copy);
  return copy;
}

// Any value outside the listed states yields "unknown".
const char *block_state_name(BlockState state) {
  switch (state) {
    case BlockState::unused: return "unused";
    case BlockState::written: return "written";
    case BlockState::sealed: return "sealed";
    case BlockState::missing: return "missing";
    case BlockState::corrupt: return "corrupt";
    case BlockState::deleted: return "deleted";
  }
  return "unknown";
}

BlockReport inspect_block(const ima_cache_meta &meta, uint8_t block, bool check_digest) {
  BlockReport report;
  const auto deleted = deleted_blocks(meta);
  if (std::find(deleted.begin(), deleted.end(), block) != deleted.end()) {
    report.state = BlockState::deleted;
    return report;
  }
  // Without a cache directory, or for a block number out of range, the report stays unused with an
  // empty path.
  if (meta.cache_dir[0] == '\0' || block >= kCacheBlocks) return report;

  std::array<char, kPathSize> path{};
  format_block_path(path, meta.cache_dir, block);
  report.path = path.data();
  const ima_cache_block_entry &entry = meta.blocks[block];
  // Either a nonzero count or a nonzero start event marks the block as having held something.
  const bool recorded = entry.event_count != 0 || entry.start_event != 0;

  struct stat st {};
  // Any stat failure counts as no file. The block is reported missing only if the meta block
  // recorded something for it, and otherwise stays unused.
  if (stat(path.data(), &st) != 0) {
    if (recorded) {
      report.state = BlockState::missing;
      report.reason = "file not found";
    }
    return report;
  }
  // This is the allocated size, so a sparse or preallocated file can differ from st_size.
  report.file_size = static_cast<uint64_t>(st.st_blocks) * 512;

  const UniqueFd fd = open_regular_file(path.data(), O_RDONLY).fd;
  // An open that yields no valid descriptor is reported the same way as a header that cannot be
  // read.
  if (!fd.valid() || !read_block_header(fd.get(), report.header)) {
    report.state = BlockState::corrupt;
    report.reason = "header unreadable";
    return report;
  }
  report.header_read = true;
  if (report.header.version != CACHE_BLOCK_VERSION) {
    report.state = BlockState::corrupt;
    report.reason = "unknown version";
    return report;
  }
  if (check_digest) {
    uint8_t digest[kBlockHashSize];
    report.digest_checked = true;
    // The digest covers only used_size bytes. Anything but a result of 1 counts as a mismatch,
    // just as differing bytes do.
    if (calculate_cache_block_hash(path.data(), report.header.used_size, digest) != 1 ||
        std::memcmp(digest, report.header.block_hash, sizeof digest) != 0) {
      report.state = BlockState::corrupt;
      report.reason = "digest mismatch";
      return report;
    }
  }
  // A nonzero end_time in the header is what separates a sealed block from one still being
  // written.
  report.state = report.header.end_time != 0 ? BlockState::sealed : BlockState::written;
  return report;
}

}  // namespace imacache
