// The processes of a boot, each forked as the node runs it, each reporting
// its figures back to the harness: the cron drain, a later process's
// start-up, the first start after the meta block went (the rebuild), an
// agent reading the cache from event 1, and the agent that reads along
// while the boot goes on. Readers check every chunk against the digest of
// the kernel block it must hold; a chunk that differs, comes out of order
// or is missing is a fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "boot_node.h"

namespace fullboot {

struct DrainFigures {
  double start_up_seconds = 0;  // the drain process's own start-up (a later process)
  double seconds = 0;           // ima_cache_read_job(1)
  double peak_kib = 0;          // resident set peak above the process's baseline during the drain
  uint32_t result = 0;          // ima_cache_read_job's
  std::string fault;
};
DrainFigures cron_drain();

struct StartUpFigures {
  double seconds = 0;      // wall time, negative when start-up failed
  double cpu_seconds = 0;  // CPU time of all the process's threads
};
// at_ima_cache_lib_init of a process while the meta block exists: the
// median of three such processes.
StartUpFigures later_start_up();

// at_ima_cache_lib_init of the first process after the meta block went:
// seconds, negative when start-up failed.
double rebuild_start_up();

struct ReadFigures {
  double first_read_seconds = 0;  // at_ima_cache_read_start(1)
  double seconds = 0;             // the read from event 1 to the end, the library's calls only
  double peak_kib = 0;
  uint32_t chunks = 0;
  std::string fault;
};
// A fresh agent reads every event from 1, signatures verified; `expected`
// chunks must come back.
ReadFigures read_back(const Node &node, uint32_t expected);

// The agent that reads along: a process of its own, keeping its read open
// between rounds; after a restart it opens its read at the next event.
class Agent {
 public:
  // Returns once the agent's start-up is over.
  explicit Agent(const Node &node, uint32_t next_chunk = 1);
  ~Agent();  // stops the process
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;

  struct Progress {
    uint32_t next_chunk = 0;  // the chunk it reads next
    double peak_kib = 0;      // resident set peak above its baseline since it started
    std::string fault;
  };
  // Reads on to the end of what is cached.
  Progress read_along();
  void stop();

 private:
  const Node &node_;
  pid_t pid_ = -1;
  int to_agent_ = -1;
  int from_agent_ = -1;
};

}  // namespace fullboot
