// The reader (the caller's thread) reads each piece of the used part once
// into one half of the digest buffer, hands it to the worker and digests it
// itself; the worker digests the same piece into the second digest. A half
// is refilled only after the worker is done with it.
#include "store/digest_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "store/digest_threads.h"
#include "store/piece_handover.h"
#include "store/file_io.h"
#include "store/regular_file.h"
#include "store/unique_fd.h"
#include "tolva/zq.h"

namespace imacache {

int calculate_block_hash_and_next(const char *path, uint32_t used_size, uint8_t digest[kBlockHashSize],
                                  std::span<const uint8_t, kDigestedHeaderSize> next_head,
                                  std::span<const uint8_t> tail, std::optional<BlockDigest> &next) {
  next.reset();
  if (used_size < BLOCK_HEADER_SIZE || !digest_threads()) return calculate_cache_block_hash(path, used_size, digest);
  const UniqueFd file = open_regular_file(path, O_RDONLY).fd;
  // The plain digest opens again and logs what went wrong.
  if (!file.valid()) return calculate_cache_block_hash(path, used_size, digest);
  if (lseek(file.get(), kDigestStart, SEEK_SET) != static_cast<off_t>(kDigestStart)) return -1;

  Sha256 check;
  std::array<uint8_t, kDigestedHeaderSize> head{};
  const size_t head_got = static_cast<size_t>(read_full(file.get(), head));
  check.add(std::span(head).first(head_got));
  if (head_got < head.size()) {
    const BlockDigest result = check.finish();
    std::memcpy(digest, result.data(), kBlockHashSize);
    return 1;
  }

  const std::array<std::span<uint8_t>, 2> halves{block_digest_half(0), block_digest_half(1)};
  Pieces pieces;
  Sha256 after;
  after.add(next_head);
  std::optional<std::jthread> worker = start_digest_thread([&] {
    size_t length = 0;
    while (const std::optional<uint64_t> n = pieces.take(length)) {
      after.add(halves[*n % 2].first(length));
      pieces.done();
    }
  });
  if (!worker) {
    // No second thread: the check alone, as calculate_cache_block_hash reads it.
    return calculate_cache_block_hash(path, used_size, digest);
  }
  bool complete = true;
  {
    const CloseOnExit closer(pieces);
    uint32_t position = BLOCK_HEADER_SIZE;
    for (uint64_t n = 0; position < used_size; ++n) {
      pieces.wait_free(n);
      const std::span<uint8_t> half = halves[n % 2];
      const size_t want = std::min<size_t>(used_size - position, half.size());
      const size_t got = static_cast<size_t>(read_full(file.get(), half.first(want)));
      pieces.publish(got);
      check.add(half.first(got));
      position += static_cast<uint32_t>(got);
      if (got < want) {  // digested as far as the file goes; the append's digest is then not known
        complete = false;
        break;
      }
    }
  }
  worker.reset();  // joined: `after` is the caller's again
  const BlockDigest result = check.finish();
  std::memcpy(digest, result.data(), kBlockHashSize);
  if (complete) {
    after.add(tail);
    next = after.finish();
  }
  return 1;
}

}  // namespace imacache
