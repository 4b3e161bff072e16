// What must hold after every kill and restart, each run in a process of its
// own as the node runs them: start-up succeeds, a drain run to completion
// brings the cache up to the kernel, an agent reading from event 1 gets
// every published event once, in order and byte for byte as the kernel
// signed it, and the lock set is back at rest.
#pragma once

#include <cstdint>
#include <string>

#include "crash_world.h"

namespace crash {

// The debug flags of every process the harness starts: none, or all
// (--trace) so that a fault can be followed in the trace.
void trace_everything();
const char *trace_flags();
bool tracing();

// Empty when everything held, else what did not.
std::string check_start_up();
// `runs`: the drain runs it took (a run that drops a damaged write block
// ends early, by design).
std::string check_full_drain(uint32_t published, int &runs);
std::string check_read_back(const World &world);
std::string check_locks_at_rest();
// The kernel holds the blocks not yet in a completed cache block, and has
// freed every other one.
std::string check_kernel_freed(uint32_t published);

// What a fault report shows: the cache files and the end of the trace.
void print_state();

}  // namespace crash

namespace crash {

// What the block files hold right after a kill, before anything repairs
// them: the blocks whose header or digest does not check.
struct DiskState {
  std::vector<std::string> damaged;  // paths
};
DiskState look_at_disk();

// The damage the library reported since the syslog was last taken: every
// IMA_DISK_* message must name a block that `before` found damaged or a
// chunk that is not, byte for byte, the kernel's in the files now.
std::string check_damage_reports(const World &world, const DiskState &before, const std::vector<std::string> &messages);

// The live meta block against one rebuilt from the files: the write
// position, the block table, the kernel block hashes and cache_size. The
// meta block is rebuilt (removed, started, drained) on the way.
std::string check_meta_as_rebuilt(uint32_t published);

}  // namespace crash
