// What an append is about to do to the block it opens, known before the
// open: the record it will write at used_size and the counts that go with
// it. The open's digest check reads the block's whole used part anyway;
// knowing this, it also digests the block as it will be after the append
// (on a second thread, same bytes), so the header update need not read the
// block again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "store/block_digest.h"
#include "store/block_format.h"

namespace imacache {

struct PendingAppend {
  std::span<const uint8_t> record;  // the 4 + L bytes as they will be written
  uint64_t chunk_seq = 0;
  uint32_t dup_name_count = 0;
};

// The digest of the block as the append will leave it: `header` as it will
// be written (block_hash aside), the used part as it was read, the record.
struct PendingDigest {
  block_header header{};
  BlockDigest digest{};
};

// The counts a record of `record_size` bytes adds to `header`.
void count_record(block_header &header, uint64_t record_size, uint64_t chunk_seq, uint32_t dup_name_count);

// The header the append will write after the record, when it can be known
// at open: the block holds a record already (so start_event and start_time
// stay) and has room for it; nothing otherwise. The append that fills the
// block writes this header too before the close rewrites it with its
// end_time.
std::optional<block_header> header_after(const block_header &header, const PendingAppend &append);

// True when `header` is, in the bytes the digest covers, the header that
// `pending` was computed with.
bool digest_covers(const PendingDigest &pending, const block_header &header);

}  // namespace imacache
