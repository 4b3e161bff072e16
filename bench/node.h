// The node a benchmark runs on, inside the sandbox: platform settings, the
// security chip's credential, a disk, and the simulated kernel.
#pragma once

#include <cstdint>

#include "kernelsim.h"

namespace imabench {

// Settings of the node and the chip; the debug flags all off.
void prepare_node();

// A booted kernel that signs its blocks.
kernelsim::KernelSim boot_kernel();

// Debug trace and light trace set up as a client process does, flags off.
void start_diagnostics();

}  // namespace imabench
