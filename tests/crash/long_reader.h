// An agent that stays open across kills and restarts: one process with its
// own cursor, reading along when told, whose chunks must come exactly once
// and in order however the cache was repaired behind it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crash_world.h"

namespace crash {

class LongReader {
 public:
  LongReader() = default;
  ~LongReader();
  LongReader(const LongReader &) = delete;
  LongReader &operator=(const LongReader &) = delete;

  // Starts the reader process (the one before stops first) and waits until
  // its start-up is over.
  void start();
  void stop();
  bool running() const { return pid_ > 0; }

  // Has it read on to the end of the cache (draining, as an agent does) and
  // checks what came against what the kernel published: empty when every
  // chunk since it started came once, in order and as signed.
  std::string read_along(const World &world);

  uint64_t chunks() const { return chunks_; }
  uint32_t restarts() const { return restarts_; }

 private:
  pid_t pid_ = -1;
  int to_reader_ = -1;
  int from_reader_ = -1;
  uint32_t next_ = 1;  // the kernel block due next
  uint64_t chunks_ = 0;
  uint32_t restarts_ = 0;
};

}  // namespace crash
