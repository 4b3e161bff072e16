// Link seam on read(2) and write(2) for the I/O wrapper tests: while armed
// for a descriptor, the next calls on it fail with EINTR without moving a
// byte; everything else goes to the real calls.
#pragma once

namespace zqtest {

void interrupt_next_calls(int fd, int times);
int interrupted_calls();  // EINTR failures handed out so far

}  // namespace zqtest
