// A meta block and its semaphore set made for a test, as start-up would
// make them: the shared-memory object "ima_cache_meta" in the sandbox's
// private /dev/shm, sized and mapped, a fresh semaphore set, and the
// process's meta block pointer set. Forked children share both.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "imacache/meta.h"

namespace imatest {

class SharedMeta {
 public:
  SharedMeta();   // throws std::system_error when anything cannot be made
  ~SharedMeta();  // unmaps, removes the object and the set, clears the pointer
  SharedMeta(const SharedMeta &) = delete;
  SharedMeta &operator=(const SharedMeta &) = delete;

  ima_cache_meta &meta() { return *meta_; }
  std::span<const uint8_t> bytes() const;
  int set() const { return set_; }

  // Semaphore n of the set: its value, and how many processes wait for it
  // to rise (GETNCNT) or to become zero (GETZCNT).
  int value(int n) const;
  int waiting_to_rise(int n) const;
  int waiting_for_zero(int n) const;

 private:
  int fd_ = -1;
  int set_ = -1;
  ima_cache_meta *meta_ = nullptr;
};

// Polls `condition` until it holds or `limit` passes; true when it held.
// Waiting for something another process does, never a measurement.
bool eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace imatest
