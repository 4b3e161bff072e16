/*
 * Two threads share one reading through two slots under one mutex: in each round of two pieces,
 * run has each side fill its own piece with read_piece, then both sides wait_for, digest and
 * release the round's pieces in order. A slot's users count falls from 2 to 0 as the sides release
 * it, and only then is its buffer read into again. abandon wakes every wait and makes it fail.
 */
#include "store/shared_reading.h"

#include <algorithm>

#include "store/file_io.h"

namespace imacache {

// pieces_ rounds up: bytes 0 to 10 with 4-byte buffers give (10 + 3) / 4 = 3 pieces, the last of 2
// bytes; a `to` below `from` becomes an empty range with no pieces.
SharedReading::SharedReading(int fd, uint64_t from, uint64_t to, std::array<std::span<uint8_t>, 2> buffers)
    : fd_(fd),
      from_(from),
      to_(std::max(from, to)),
      buffers_(buffers),
      pieces_((to_ - from_ + buffers[0].size() - 1) / buffers[0].size()) {}

bool SharedReading::read_piece(uint64_t n) {
  Slot &slot = slots_[n % 2];
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot.users == 0 || abandoned_; });
    if (slot.users != 0) return false;
  }
  // The slot is this side's alone until it is published below.
  const std::span<uint8_t> buffer = buffers_[n % 2];
  const uint64_t offset = from_ + n * buffer.size();
  // The last piece may be shorter than the buffer; a short pread marks the slot, so both sides
  // stop once they have digested what was read.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(to_ - offset, buffer.size()));
  const auto got = static_cast<size_t>(pread_full(fd_, buffer.first(want), offset));
  {
    const std::lock_guard lock(mutex_);
    slot.piece = n;
    slot.length = got;
    slot.short_read = got < want;
    slot.users = 2;
  }
  changed_.notify_all();
  return true;
}

const SharedReading::Slot *SharedReading::wait_for(uint64_t n) {
  const Slot &slot = slots_[n % 2];
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot.piece == n || abandoned_; });
  return slot.piece == n ? &slot : nullptr;
}

void SharedReading::release(uint64_t n) {
  {
    const std::lock_guard lock(mutex_);
    --slots_[n % 2].users;
  }
  changed_.notify_all();
}

bool SharedReading::run(int side, const std::function<void(std::span<const uint8_t>)> &digest) {
  for (uint64_t first = 0; first < pieces_; first += 2) {
    const uint64_t mine = first + static_cast<uint64_t>(side);
    if (mine < pieces_ && !read_piece(mine)) return false;
    for (uint64_t n = first; n < std::min(first + 2, pieces_); ++n) {
      const Slot *slot = wait_for(n);
      if (slot == nullptr) return false;
      // Read and published before the wait returned; nobody writes the
      // slot until both sides released it.
      const size_t length = slot->length;
      const bool short_read = slot->short_read;
      digest(buffers_[n % 2].first(length));
      release(n);
      if (short_read) return false;
    }
  }
  return true;
}

void SharedReading::abandon() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

}  // namespace imacache
