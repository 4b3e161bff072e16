/*
 * Reads the meta block's shared-memory object read-only to report on its semaphore set and its
 * last recorded chunk, and reads the kernel simulator's free log, all without starting the
 * library. MetaMapping maps the object for the length of one call and unmaps it when the call's
 * scope ends. Each function opens its own mapping, so a value reflects the object as it is at that
 * moment.
 */
#include "stress_probe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <sstream>

#include "imacache/meta.h"
#include "kernelsim.h"

namespace imastress {
namespace {

// The meta block as it lies in shared memory, mapped read-only.
class MetaMapping {
 public:
  MetaMapping() {
    const int fd = shm_open(IMA_CACHE_META_NAME, O_RDONLY, 0);
    // With no object to open, get() stays null and the callers report that instead.
    if (fd < 0) return;
    void *memory = mmap(nullptr, IMA_CACHE_META_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (memory != MAP_FAILED) meta_ = static_cast<const ima_cache_meta *>(memory);
  }
  ~MetaMapping() {
    if (meta_ != nullptr) munmap(const_cast<ima_cache_meta *>(meta_), IMA_CACHE_META_SIZE);
  }
  MetaMapping(const MetaMapping &) = delete;
  MetaMapping &operator=(const MetaMapping &) = delete;
  const ima_cache_meta *get() const { return meta_; }

 private:
  const ima_cache_meta *meta_ = nullptr;
};

}  // namespace

std::string locks_not_at_rest() {
  const MetaMapping mapping;
  if (mapping.get() == nullptr) return "no meta block to check the locks of";
  const int set = static_cast<int>(mapping.get()->sem_id);
  std::ostringstream out;
  // Semaphores 0 through 3 of the set are checked; a nonzero value, or any process waiting for a
  // rise (GETNCNT) or for zero (GETZCNT), is listed.
  for (int n = 0; n < 4; ++n) {
    const int value = semctl(set, n, GETVAL);
    const int rising = semctl(set, n, GETNCNT);
    const int zero = semctl(set, n, GETZCNT);
    if (value != 0 || rising != 0 || zero != 0) {
      out << "semaphore " << n << " value " << value << " waiting " << rising << "/" << zero << "; ";
    }
  }
  return out.str();
}

uint64_t last_recorded_chunk() {
  const MetaMapping mapping;
  // Events divide into chunks of 1000, so 100000 recorded events give chunk 100.
  return mapping.get() != nullptr ? mapping.get()->last_recorded_event / 1000 : 0;
}

uint64_t kernel_blocks_freed() {
  uint64_t freed = 0;
  for (const std::string &line : kernelsim::KernelSim::free_log()) {
    const size_t at = line.find("freed=");
    // stoull reads the digits after "freed=" and stops at the first non-digit, so "freed=3 ..."
    // adds 3.
    if (at != std::string::npos) freed += std::stoull(line.substr(at + 6));
  }
  return freed;
}


}  // namespace imastress
