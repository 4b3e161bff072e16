/*
 * Lets an append's header be predicted before the write and checked after it: header_after copies
 * the current header and applies count_record to it, and digest_covers compares that prediction
 * with the header actually written, from kDigestStart on, so a digest computed in advance is
 * reused only when those bytes match.
 */
#include "store/pending_append.h"

#include <cstring>
#include <limits>

#include "store/file_io.h"

namespace imacache {

void count_record(block_header &header, uint64_t record_size, uint64_t chunk_seq, uint32_t dup_name_count) {
  header.last_chunk_seq = static_cast<uint32_t>(chunk_seq);
  header.event_count += MAX_IMA_EVENTS;
  header.duplicate_count += dup_name_count;
  header.used_size += static_cast<uint32_t>(record_size);
}

std::optional<block_header> header_after(const block_header &header, const PendingAppend &append) {
  if (header.used_size <= BLOCK_HEADER_SIZE) return std::nullopt;
  // Refuses a record that would carry used_size past the 32-bit field, written as a subtraction so
  // the check itself cannot overflow.
  if (append.record.size() > std::numeric_limits<uint32_t>::max() - header.used_size) return std::nullopt;
  if (header.event_count + MAX_IMA_EVENTS > EVENTS_PER_BLOCK) return std::nullopt;
  block_header next = header;
  count_record(next, append.record.size(), append.chunk_seq, append.dup_name_count);
  return next;
}

bool digest_covers(const PendingDigest &pending, const block_header &header) {
  const auto covered = header_bytes(header).subspan(kDigestStart);
  return std::memcmp(header_bytes(pending.header).subspan(kDigestStart).data(), covered.data(), covered.size()) == 0;
}

}  // namespace imacache
