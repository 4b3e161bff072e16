// Link seams of the block store's I/O tests: the program defines zq_write
// and the chunk encoder itself and forwards to the real ones unless a test
// arms a fault.
#pragma once

#include <cerrno>
#include <cstddef>
#include <vector>

namespace storetest {

// The (skip + 1)-th zq_write of exactly `count` bytes (of any count when 0)
// moves only `partial` bytes (as a full disk does), and the write that
// follows it fails with `err`; then writes go through again. With
// `partial` 0 the matching write itself fails.
void fail_write(size_t count, int skip, size_t partial, int err = ENOSPC);
// zq_write calls seen since the last fail_write (or program start).
int writes_seen();

// The next chunk encoding returns `result` without encoding anything.
void fail_encode(int result);
// The next chunk encoding claims `extra` bytes more than the capacity it
// was given; the encoding after it is real.
void claim_larger_encoding(int extra);
// Encodings are real from now on; their capacities are recorded afresh.
void count_encodings();
// Capacities handed to the encoder since the last arming.
const std::vector<size_t> &encode_capacities();

}  // namespace storetest
