/*
 * A gate built on a pipe: open() writes one byte, and wait() polls the read end with a limit and
 * then consumes exactly one byte, so each open lets one wait through.
 */
#include "support/gate.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace imatest {

Gate::Gate() {
  if (pipe(fds_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

Gate::~Gate() {
  close(fds_[0]);
  close(fds_[1]);
}

void Gate::open() {
  const char pass = 1;
  while (write(fds_[1], &pass, 1) != 1) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "gate write");
  }
}

bool Gate::wait(std::chrono::milliseconds limit) {
  pollfd p{fds_[0], POLLIN, 0};
  int ready;
  // Retries poll when a signal interrupts it, and each retry starts the full limit again.
  while ((ready = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  char pass;
  return ready == 1 && read(fds_[0], &pass, 1) == 1;
}

}  // namespace imatest
