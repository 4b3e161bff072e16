#include "inspect/block_report.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "cache/meta_block.h"
#include "inspect/block_files.h"
#include "store/block_digest.h"

namespace imacache {
namespace {

// A digest that fails on the write block is tried again while its header
// keeps changing under it: an append or a close finished in between.
constexpr int kDigestTries = 3;

bool recorded(const ima_cache_meta &meta, uint8_t block) {
  const ima_cache_block_entry &entry = meta.blocks[block];
  return entry.event_count != 0 || entry.start_event != 0;
}

// Damage found: what start-up does with it depends on where the block lies.
void damaged(BlockReport &report, bool current, std::string reason) {
  report.state = BlockState::corrupt;
  report.reason = std::move(reason);
  report.startup = current ? StartupAction::reset_to : StartupAction::mark_deleted;
}

// The digest of the file against the header it was read with: the header's
// own bytes stand in for the file's, so an append that rewrites the header
// meanwhile cannot mix two states into one digest.
bool digest_matches(int fd, const block_header &header) {
  const auto head = std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(&header), sizeof header)
                        .subspan(kDigestStart);
  const uint32_t digested_head =
      std::min<uint32_t>(head.size(), header.used_size > kDigestStart ? header.used_size - kDigestStart : 0);
  const FileDigest digest = digest_block_fd(fd, header.used_size, block_digest_buffer(), head.first(digested_head));
  return digest.status == FileDigestStatus::done &&
         std::memcmp(digest.digest.data(), header.block_hash, kBlockHashSize) == 0;
}

}  // namespace

const char *block_state_name(BlockState state) {
  switch (state) {
    case BlockState::unused: return "unused";
    case BlockState::written: return "written";
    case BlockState::sealed: return "sealed";
    case BlockState::missing: return "missing";
    case BlockState::corrupt: return "corrupt";
    case BlockState::deleted: return "deleted";
    case BlockState::stray: return "stray";
  }
  return "unknown";
}

const char *startup_action_name(StartupAction action) {
  switch (action) {
    case StartupAction::none: return "none";
    case StartupAction::mark_deleted: return "mark_deleted";
    case StartupAction::reset_to: return "reset_to";
    case StartupAction::remove: return "remove";
    case StartupAction::undetermined: return "undetermined";
  }
  return "unknown";
}

BlockReport inspect_block(const ima_cache_meta &meta, uint8_t block, DigestCheck digest) {
  BlockReport report;
  const auto deleted = deleted_blocks(meta);
  if (std::find(deleted.begin(), deleted.end(), block) != deleted.end()) {
    report.state = BlockState::deleted;
    return report;
  }
  const auto path = inspected_block_path(meta, block);
  if (!path) return report;
  report.path = path->data();
  const uint8_t current = meta.cur_write_block;
  const bool is_current = block == current;

  OpenedBlock file = open_block_readonly(path->data());
  switch (file.status) {
    case BlockOpen::missing:
      // Start-up marks every missing block before the write block as lost;
      // the write block itself only when it held something.
      if (block < current || (is_current && recorded(meta, block))) {
        report.state = BlockState::missing;
        report.reason = "file not found";
        report.startup = is_current ? StartupAction::reset_to : StartupAction::mark_deleted;
      }
      return report;
    case BlockOpen::not_regular:
      report.state = BlockState::corrupt;
      report.reason = "not a regular file";
      report.startup = StartupAction::undetermined;
      return report;
    case BlockOpen::failed:
      report.state = BlockState::corrupt;
      report.reason = std::string("cannot be opened: ") + std::strerror(file.error);
      report.startup = StartupAction::undetermined;
      return report;
    case BlockOpen::opened:
      break;
  }
  report.file_size = static_cast<uint64_t>(file.st.st_blocks) * 512;
  if (block > current) {
    report.state = BlockState::stray;
    report.reason = "a file beyond the write block";
    report.startup = StartupAction::remove;
    return report;
  }

  std::optional<block_header> header = pread_block_header(file.fd.get());
  if (!header) {
    report.state = BlockState::corrupt;
    report.reason = "header unreadable";
    report.startup = StartupAction::undetermined;
    return report;
  }
  report.header_read = true;
  report.header = *header;
  if (header->version != CACHE_BLOCK_VERSION) {
    damaged(report, is_current, "unknown version");
    return report;
  }
  if (digest == DigestCheck::check) {
    report.digest_checked = true;
    bool matches = digest_matches(file.fd.get(), *header);
    for (int attempt = 1; !matches && is_current && attempt < kDigestTries; ++attempt) {
      const std::optional<block_header> again = pread_block_header(file.fd.get());
      if (!again || std::memcmp(&*again, &*header, sizeof *header) == 0) break;
      header = again;
      report.header = *header;
      matches = digest_matches(file.fd.get(), *header);
    }
    if (!matches) {
      damaged(report, is_current, "digest mismatch");
      return report;
    }
  }
  report.state = header->end_time != 0 ? BlockState::sealed : BlockState::written;
  return report;
}

}  // namespace imacache
