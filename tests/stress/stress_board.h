// The board that the stress supervisor and its worker processes share: one
// slot per worker (pid, role, the call it is in and when it last moved on)
// and the run's totals. Mapped shared and anonymous before the first fork,
// so every worker writes into the same memory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace imastress {

enum class Role : uint8_t { reader, drainer, monitor, lock_holder };
const char *role_name(Role role);

inline constexpr size_t kMaxSlots = 64;
inline constexpr size_t kFailureSize = 320;

struct Slot {
  std::atomic<pid_t> pid{0};
  Role role = Role::reader;
  uint32_t index = 0;
  // A string literal of the binary: the same address in every forked process.
  std::atomic<const char *> where{""};
  std::atomic<int64_t> beat_ns{0};  // CLOCK_MONOTONIC of the last step
  char failure[kFailureSize] = {};  // why the worker failed, written before it exits
};

struct Totals {
  std::atomic<uint64_t> chunks_read{0};
  std::atomic<uint64_t> kernel_blocks_drained{0};
  std::atomic<uint64_t> drain_runs{0};
  std::atomic<uint64_t> lock_contentions{0};  // drain runs that found the cache write lock taken
  std::atomic<uint64_t> read_restarts{0};     // reads that failed and were started again
  std::atomic<uint64_t> meta_samples{0};
  std::atomic<uint64_t> block_closes_seen{0};
};

struct Board {
  std::atomic<bool> stop{false};  // workers leave at their next step
  Totals totals;
  Slot slots[kMaxSlots];
};

int64_t monotonic_ns();

// The board of this run, shared with every process forked after it.
class SharedBoard {
 public:
  SharedBoard();  // throws std::system_error
  ~SharedBoard();
  SharedBoard(const SharedBoard &) = delete;
  SharedBoard &operator=(const SharedBoard &) = delete;
  Board &operator*() const { return *board_; }
  Board *operator->() const { return board_; }

 private:
  Board *board_ = nullptr;
};

// The board and slot of the worker running in this process (none in the
// supervisor).
void enter_worker(Board &board, Slot &slot);
Board *current_board();
Slot *current_slot();
// Marks the worker alive and says which call it enters now.
void beat(const char *where);
// Records why the worker fails; returns `code` for its exit status.
int fail(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace imastress
