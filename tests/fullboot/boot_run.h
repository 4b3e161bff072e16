// A whole boot: the kernel publishes in rounds, a cron drain takes each
// round, the agent reads along, until the cache holds the cache blocks
// asked for. At 1, 50, 100 and 200 cache blocks (and the last size) the
// harness times a later process's start-up, a read from event 1 and its
// first chunk, and the rebuild after every process stopped and the meta
// block went; at the design limit it checks that block 199 is sealed and
// current, that kernel block 20001 is refused with the operator told, and
// that a restart keeps the whole cache and its position.
#pragma once

#include <string>
#include <vector>

#include "boot_node.h"

namespace fullboot {

struct Row {
  std::string name;
  double figure = 0;
  double floor = 0;  // 0: none
  std::string unit;
  double target = 0;  // ratio the figure may reach; 0: none
};

struct Check {
  std::string name;
  bool passed = false;
  std::string detail;
};

struct Outcome {
  std::vector<Row> rows;
  std::vector<Check> checks;
  std::vector<std::string> notes;
  double seconds = 0;

  bool passed() const;
};

Outcome run_boot(const Settings &settings);
void print_outcome(const Settings &settings, const Outcome &outcome);

}  // namespace fullboot
