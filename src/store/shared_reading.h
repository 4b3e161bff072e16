// One reading of a file range that two threads each digest whole, in
// order. Piece n is read by thread n % 2 into buffer n % 2, and both
// threads read their piece of a round at once: the copy out of the page
// cache is split between the two cores instead of standing, on one
// thread, in front of both digests. A buffer is read into again only once
// both threads are done with the piece it held.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace imacache {

class SharedReading {
 public:
  // [from, to) of `fd`, in pieces of the buffers' size (both the same).
  SharedReading(int fd, uint64_t from, uint64_t to, std::array<std::span<uint8_t>, 2> buffers);

  // Thread `side` (0 or 1): reads its pieces and hands every piece of the
  // range, in order, to `digest`. True when the whole range was read;
  // false when the file ended (or a read failed) early, after the last
  // piece there was, or when the reading was abandoned.
  bool run(int side, const std::function<void(std::span<const uint8_t>)> &digest);

  // Stops both sides at the next wait that could not end otherwise: for a
  // way out of one side that must not leave the other waiting for ever.
  // Harmless once a side ran to its end.
  void abandon();

 private:
  struct Slot {
    uint64_t piece = UINT64_MAX;  // the piece the buffer holds, once read
    size_t length = 0;
    bool short_read = false;
    int users = 0;  // sides still to digest it
  };

  bool read_piece(uint64_t n);
  // The slot of piece n once it is read; null when abandoned first.
  const Slot *wait_for(uint64_t n);
  void release(uint64_t n);

  const int fd_;
  const uint64_t from_;
  const uint64_t to_;
  const std::array<std::span<uint8_t>, 2> buffers_;
  const uint64_t pieces_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Slot, 2> slots_{};
  bool abandoned_ = false;
};

// Abandons the reading on every way out of the scope that runs one side.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(SharedReading &reading) : reading_(reading) {}
  ~AbandonOnExit() { reading_.abandon(); }
  AbandonOnExit(const AbandonOnExit &) = delete;
  AbandonOnExit &operator=(const AbandonOnExit &) = delete;

 private:
  SharedReading &reading_;
};

}  // namespace imacache
