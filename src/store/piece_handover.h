// Pieces of one reading handed from the reading thread to a digest thread
// through two buffers: piece n lies in buffer n % 2, which is filled again
// only once the worker is done with piece n - 2. A piece may name a part of
// itself that the worker digests on its own as well, which takes that
// digest off the reading thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "store/block_digest.h"
#include "tolva/zq.h"

namespace imacache {

class Sha256 {
 public:
  Sha256() {
    std::memset(&ctx_, 0, sizeof ctx_);
    zq_SHA256_Init(&ctx_);
  }
  void add(std::span<const uint8_t> bytes) { zq_SHA256_Update(&ctx_, bytes.data(), bytes.size()); }
  BlockDigest finish() {
    BlockDigest digest{};
    zq_SHA256_Final(digest.data(), &ctx_);
    return digest;
  }

 private:
  zq_SHA256_CTX ctx_;
};

// A part of a piece digested on its own: [offset, offset + length).
struct SidePart {
  size_t offset = 0;
  size_t length = 0;
};

class Pieces {
 public:
  // Blocks the reader until the half of piece `n` is free again.
  void wait_free(uint64_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return consumed_ + 1 >= n; });
  }
  void publish(size_t length, std::optional<SidePart> side = std::nullopt) {
    {
      const std::lock_guard lock(mutex_);
      lengths_[published_ % 2] = length;
      sides_[published_ % 2] = side;
      ++published_;
    }
    changed_.notify_all();
  }
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // The worker's next piece, its length and side part; nothing once
  // closed and drained.
  std::optional<uint64_t> take(size_t &length, std::optional<SidePart> *side = nullptr) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return consumed_ < published_ || closed_; });
    if (consumed_ == published_) return std::nullopt;
    length = lengths_[consumed_ % 2];
    if (side != nullptr) *side = sides_[consumed_ % 2];
    return consumed_;
  }
  void done() {
    {
      const std::lock_guard lock(mutex_);
      ++consumed_;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t published_ = 0;
  uint64_t consumed_ = 0;
  bool closed_ = false;
  std::array<size_t, 2> lengths_{};
  std::array<std::optional<SidePart>, 2> sides_{};
};

// Closes the hand-over on every way out, before the worker is joined.
class CloseOnExit {
 public:
  explicit CloseOnExit(Pieces &pieces) : pieces_(pieces) {}
  ~CloseOnExit() { pieces_.close(); }
  CloseOnExit(const CloseOnExit &) = delete;
  CloseOnExit &operator=(const CloseOnExit &) = delete;

 private:
  Pieces &pieces_;
};

}  // namespace imacache
