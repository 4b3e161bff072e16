// The caller's thread computes the check, the worker the digest after the
// append; both digest every piece of the one reading they share.
#include "store/digest_pair.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "store/digest_threads.h"
#include "store/file_io.h"
#include "store/piece_handover.h"
#include "store/regular_file.h"
#include "store/shared_reading.h"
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

  SharedReading reading(file.get(), BLOCK_HEADER_SIZE, used_size, {block_digest_half(0), block_digest_half(1)});
  Sha256 after;
  after.add(next_head);
  bool after_complete = false;
  std::optional<std::jthread> worker = start_digest_thread([&] {
    after_complete = reading.run(1, [&](std::span<const uint8_t> piece) { after.add(piece); });
    if (after_complete) after.add(tail);
  });
  if (!worker) {
    // No second thread: the check alone, as calculate_cache_block_hash reads it.
    return calculate_cache_block_hash(path, used_size, digest);
  }
  bool complete = false;
  {
    const AbandonOnExit guard(reading);
    complete = reading.run(0, [&](std::span<const uint8_t> piece) { check.add(piece); });
  }
  worker.reset();  // joined: `after` is the caller's again
  const BlockDigest result = check.finish();
  std::memcpy(digest, result.data(), kBlockHashSize);
  if (complete && after_complete) next = after.finish();
  return 1;
}

}  // namespace imacache
