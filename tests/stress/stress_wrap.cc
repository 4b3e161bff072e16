// Every append the drains make moves the worker's heartbeat on and is
// counted: a drain run takes as long as the kernel's backlog, each step
// of it is bounded. Linked with --wrap=at_ima_cache_add.
#include <cstdint>

#include "stress_board.h"

extern "C" int __real_at_ima_cache_add(const void *data, uint64_t data_len, uint64_t num_events, uint64_t chunk_seq,
                                       uint64_t caller_value, uint32_t dup_name_count, int32_t chunk_start,
                                       const uint8_t *hash);

extern "C" int __wrap_at_ima_cache_add(const void *data, uint64_t data_len, uint64_t num_events, uint64_t chunk_seq,
                                       uint64_t caller_value, uint32_t dup_name_count, int32_t chunk_start,
                                       const uint8_t *hash) {
  imastress::Slot *slot = imastress::current_slot();
  const char *where = slot != nullptr ? slot->where.load() : "";
  imastress::beat("at_ima_cache_add");
  const int added = __real_at_ima_cache_add(data, data_len, num_events, chunk_seq, caller_value, dup_name_count,
                                            chunk_start, hash);
  imastress::beat(where);
  if (imastress::Board *board = imastress::current_board(); added == 1 && board != nullptr) {
    board->totals.kernel_blocks_drained.fetch_add(1);
  }
  return added;
}
