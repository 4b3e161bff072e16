// The kernel frees only what a closed, valid cache block holds. Checked at
// every free request the harness's control device serves, in whichever
// process sends it, before the simulated kernel acts: the oldest 100
// kernel blocks must each be, byte for byte, a chunk of a closed cache
// block whose digest checks. A request that would free anything else is
// noted in a file the harness reads after each step.
#pragma once

#include <string>
#include <vector>

namespace crash {

// Checks the request about to be served (the caller is the process that
// sends it, with its meta block mapped).
void check_free_request();

// What the checks noted since the last call; clears the note.
std::vector<std::string> take_free_faults();

}  // namespace crash
