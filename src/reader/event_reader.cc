// The exported event readers: a read drains the kernel's new blocks into
// the cache before its first lookup and whenever it reaches the end of the
// cached data, and verifies each chunk's kernel signature when signing is
// on.
//
// A reader never repairs the cache by itself: it holds the cache write lock
// only around the existence test of the current write block and the
// validation that a missing one calls for; the drain job takes the lock on
// its own.
#include "reader/event_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/kernel.h"
#include "imacache/reader.h"
#include "reader/lookup.h"
#include "reader/read_verification.h"
#include "reader/record_io.h"
#include "store/block_format.h"
#include "store/block_path.h"

namespace imacache {
namespace {

// A current write block whose file has gone is revalidated, which resets
// the counters to its start so that the drain fetches it again. Only the
// holder of the cache write lock may do that. Right after a block is
// closed the next one has no file until its first append: that is not a
// block gone, and only a block the meta block counts chunks in is missed.
void revalidate_if_write_block_gone() {
  const CacheWriteLock lock;
  if (!lock.owns()) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_read_start", "shm update lock held by agent/cron");
    return;
  }
  std::array<char, kPathSize> path{};
  bool counted = false;
  {
    const MetaReadGuard hold;
    if (!block_path_locked(*g_meta, g_meta->cur_write_block, path)) return;
    counted = g_meta->last_recorded_event >= first_event_of_block(g_meta->cur_write_block);
  }
  struct stat st {};
  if (counted && stat(path.data(), &st) != 0) {
    IMA_LOG_AS(attest_dbg_flag_agent, "at_ima_cache_read_start",
               "current write to block was deleted validating all blocks");
    (void)validate_all_blocks();
  }
}

// After a record length of 0 (the record not written yet) the descriptor
// stands 4 bytes past the offset; put it back, so that the next step reads
// the record there once it has been appended instead of its middle.
void stay_at_unwritten_record(uint32_t offset, int32_t fd) { (void)lseek(fd, offset, SEEK_SET); }

}  // namespace

int read_events(uint32_t offset, int32_t fd, IMACacheChunk *record, qom_login *login, Verification *outcome) {
  if (fd < 1 || record == nullptr) {
    IMA_LOG("Invalid args");
    return -1;
  }
  // Nothing is read at or past used_size: a record there may be half
  // written, and reading it would move the cursor past it for good.
  if (at_or_past_used_size(fd, offset)) return 0;
  const std::optional<uint32_t> length = read_record_length(fd, offset);
  if (!length) {
    IMA_LOG("Failed to read chunk at offset %u", offset);
    return -1;
  }
  if (damaged_record(__func__, fd, offset, *length)) return -1;
  if (*length == 0) return 0;
  if (!read_record_body(fd, *length, record)) return -1;
  // A failed verification still hands the events back; it is reported here
  // and by the verification itself, and the caller can ask for it.
  Verification verified = Verification::not_checked;
  if (signing_enabled != 0) verified = report_signature_check(check_block_signature(record, login));
  if (outcome != nullptr) *outcome = verified;
  return 1;
}

Verification report_signature_check(const SignatureCheck &check) {
  if (check.result == 0xFFFFFFFFu) IMA_LOG_AS(attest_dbg_flag_cache_lib, "read_events", "sign validation failed");
  if (check.outcome == Verification::unverifiable) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "read_events", "sign validation could not be done: %u", check.result);
  }
  if (!check.raised && check.outcome != Verification::verified) IMA_RAISE(ima_block_sign_validation_failed);
  return check.outcome;
}

namespace {

// read_events for the exported readers: the outcome of a chunk handed back
// is kept for at_ima_cache_read_verification.
int read_events_for_caller(uint32_t offset, int32_t fd, IMACacheChunk *record, qom_login *login) {
  Verification outcome = Verification::not_checked;
  const int read = read_events(offset, fd, record, login, &outcome);
  if (read == 1) note_handed_back(outcome);
  return read;
}

}  // namespace

}  // namespace imacache

extern "C" {

int at_ima_cache_read_start(uint64_t event, IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd,
                            qom_login *login) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    using namespace imacache;
    if (record == nullptr || block == nullptr || offset == nullptr || fd == nullptr) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_read_start", "Invalid args");
      return -1;
    }
    check_signing_enable();
    if (g_meta == nullptr) return -1;
    revalidate_if_write_block_gone();
    (void)ima_cache_read_job(0);  // returns at once when another process drains

    const int found = at_ima_cache_find_block(event, block, offset, fd);
    if (found != 1) return found;
    // The read stays open whatever the first record gives; the record holds
    // the event's chunk only when it was decoded.
    if (read_events_for_caller(*offset, *fd, record, login) == 0) stay_at_unwritten_record(*offset, *fd);
    return 1;
  });
}

int at_ima_cache_read_next(IMACacheChunk *record, uint8_t *block, uint32_t *offset, int32_t *fd, qom_login *login) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    using namespace imacache;
    if (record == nullptr || block == nullptr || offset == nullptr || fd == nullptr) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_read_next", "Invalid args");
      return -1;
    }
    const int step = at_ima_cache_find_next_block(block, offset, fd);
    if (step == 1) {
      const int read = read_events_for_caller(*offset, *fd, record, login);
      if (read != 0) return read;
      stay_at_unwritten_record(*offset, *fd);
    } else if (step != 0) {
      return step;
    }

    // Nothing more is cached at the cursor: drain, then look again.
    const off_t pos = lseek(*fd, 0, SEEK_CUR);
    if (pos < 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_read_next", "lseek(cur) error: %d, %s", errno,
                 strerror(errno));
      return -1;
    }
    const uint32_t drained = ima_cache_read_job(0);
    if (drained != 0) return static_cast<int>(drained);
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_read_next", "Seek to %ld ", static_cast<long>(pos));
    if (lseek(*fd, pos, SEEK_SET) < 0) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_read_next", "Unable to move to %ld %d",
                 static_cast<long>(pos), errno);
      return -1;
    }
    const int moved = at_ima_cache_find_next_block(block, offset, fd);
    if (moved != 1) return moved;
    const int read = read_events_for_caller(*offset, *fd, record, login);
    if (read == 0) stay_at_unwritten_record(*offset, *fd);
    return read;
  });
}

void at_ima_cache_read_done(uint8_t *block, uint32_t *offset, int32_t *fd) {
  imacache::c_call(__func__, [&] {
    imacache::forget_handed_back();
    if (block == nullptr || offset == nullptr || fd == nullptr) {
      IMA_LOG_AS(attest_dbg_flag_cache_lib, "at_ima_cache_read_done", "Invalid args");
      return;
    }
    *block = 0;
    *offset = 0;
    imacache::close_descriptor(*fd);
    *fd = -1;
  });
}

}  // extern "C"
