/*
 * Provides what the supervisor and its forked workers share. The board is mapped anonymous and
 * shared, and built in place, so children forked later write into the same memory. Each worker
 * process records its own board and slot in process-local globals. beat and fail write only
 * through those globals, so in the supervisor, where they stay null, beat does nothing and fail
 * only returns its code.
 */
#include "stress_board.h"

#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <system_error>

namespace imastress {
namespace {

// Per process: after fork each child sets its own copy in enter_worker.
Board *g_board = nullptr;
Slot *g_slot = nullptr;

}  // namespace

const char *role_name(Role role) {
  switch (role) {
    case Role::reader: return "reader";
    case Role::drainer: return "drainer";
    case Role::monitor: return "monitor";
    case Role::lock_holder: return "lock holder";
  }
  return "?";
}

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

SharedBoard::SharedBoard() {
  void *memory = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap board");
  // The memory is only raw pages, so the atomics are constructed in place before use and destroyed
  // before unmapping.
  board_ = std::construct_at(static_cast<Board *>(memory));
}

SharedBoard::~SharedBoard() {
  std::destroy_at(board_);
  munmap(board_, sizeof(Board));
}

void enter_worker(Board &board, Slot &slot) {
  g_board = &board;
  g_slot = &slot;
}
Board *current_board() { return g_board; }
Slot *current_slot() { return g_slot; }

void beat(const char *where) {
  // Without a slot (the supervisor) there is nowhere to beat.
  if (g_slot == nullptr) return;
  g_slot->where.store(where);
  g_slot->beat_ns.store(monotonic_ns());
}

int fail(int code, const char *format, ...) {
  if (g_slot != nullptr) {
    va_list args;
    va_start(args, format);
    // vsnprintf truncates to kFailureSize - 1 characters and always terminates the text.
    std::vsnprintf(g_slot->failure, sizeof g_slot->failure, format, args);
    va_end(args);
  }
  return code;
}

}  // namespace imastress
