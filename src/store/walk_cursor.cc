/*
 * Serves the chain walk's record facts from the start-up block readings while each entered block
 * still matches its reading. At the first block where that fails, it hands the open file to the
 * file-reading ChunkCursor, and from then on every call goes to files_.
 */
#include "store/walk_cursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "reader/lookup.h"
#include "store/block_path.h"
#include "store/validation.h"

namespace imacache {

bool WalkCursor::enter(uint8_t block) {
  std::array<char, kPathSize> path{};
  if (!block_path(block, path)) return false;
  UniqueFd file;
  // The reading is used only if the block's file still matches it. `file` then holds the block's
  // file, which is kept in fd_ for a later hand-over.
  const BlockReading *reading = readings_->still_valid(block, path.data(), 1, file);
  if (reading == nullptr) return false;
  // A record the chunk reader refuses for its length is read by it.
  const std::optional<uint64_t> limit = record_size_limit();
  if (limit && reading->longest >= *limit) return false;
  note_block_check(path.data());
  fd_ = std::move(file);
  reading_ = reading;
  block_ = block;
  index_ = 0;
  return true;
}

bool WalkCursor::crosses_into_next(uint8_t block) {
  const uint32_t next = uint32_t{block} + 1;
  {
    const MetaReadGuard hold;
    // The next block must exist in the table and must not lie past the block being written. The
    // meta lock is released before the deleted check.
    if (next >= MAX_CACHE_BLOCKS || next > g_meta->cur_write_block) return false;
  }
  return is_block_deleted(static_cast<uint8_t>(next)) == 0;
}

int WalkCursor::start(RecordFacts &facts) {
  reading_ = nullptr;
  fd_.reset();
  bool first_live = false;
  if (readings_ != nullptr && g_meta != nullptr) {
    // The block the chunk reader starts in: the first live one.
    const MetaReadGuard hold;
    const ima_cache_block_entry &entry = g_meta->blocks[0];
    const auto deleted = deleted_blocks(*g_meta);
    first_live = entry.start_event + entry.event_count > 0 &&
                 std::find(deleted.begin(), deleted.end(), uint8_t{0}) == deleted.end();
  }
  // When block 0 is not live, or its reading cannot be used, the files are read from the start as
  // ChunkCursor does.
  if (first_live && enter(0)) {
    facts = reading_->records.front();
    return 1;
  }
  const int read = files_.start(record_);
  facts = read == 1 ? facts_of(*record_) : RecordFacts{};
  return read;
}

int WalkCursor::next(RecordFacts &facts, DeferredCheck &check, const std::function<bool()> &settle) {
  if (reading_ == nullptr) return read_next(facts, check, settle);
  if (index_ + 1 < reading_->records.size()) {
    facts = reading_->records[++index_];
    return 1;
  }
  if (crosses_into_next(block_) && enter(static_cast<uint8_t>(block_ + 1))) {
    facts = reading_->records.front();
    return 1;
  }
  // The files from here on: the cursor stands behind the block's last
  // record, where its own reading would have left it.
  const uint32_t end = reading_->header.used_size;
  // offset() reads reading_, so it is taken before reading_ is cleared.
  const uint32_t at = offset();
  reading_ = nullptr;
  // If the file cannot be placed at the used end, it is dropped, and files_ gets no open file.
  if (lseek(fd_.get(), end, SEEK_SET) != static_cast<off_t>(end)) fd_.reset();
  files_.adopt(block_, at, fd_.release());
  return read_next(facts, check, settle);
}

int WalkCursor::read_next(RecordFacts &facts, DeferredCheck &check, const std::function<bool()> &settle) {
  const int read = files_.next(record_, check, settle);
  facts = read == 1 ? facts_of(*record_) : RecordFacts{};
  return read;
}

bool WalkCursor::settle(DeferredCheck &check) {
  if (!check.pending()) return true;
  return files_.settle(check);
}

}  // namespace imacache
