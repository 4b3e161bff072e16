// What the fuzz targets share: the sandbox check, files written from an
// input, and a test cache (meta block, cache directory, booted kernel
// simulator) set up once per process and put back before each input.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernelsim.h"
#include "support/shared_meta.h"

namespace imafuzz {

inline constexpr const char *kCacheDir = "/harddisk:/ima/ima_cache_lc1_1700000123";

// Aborts unless the process runs inside imasandbox: the library's fixed
// paths must never be the machine's own.
void require_sandbox();

void write_bytes(const std::string &path, std::span<const uint8_t> bytes);
std::vector<uint8_t> read_bytes(const std::string &path);

// The chip credentials the library logs in with, as a node holds them.
void install_chip_credentials();

// A meta block naming kCacheDir, the directory, and the kernel booted.
class FuzzCache {
 public:
  explicit FuzzCache(bool sign);
  // Removes every file of the cache directory and restores the meta block
  // as it stood after construction.
  void reset();
  ima_cache_meta &meta() { return meta_.meta(); }
  kernelsim::KernelSim &kernel() { return kernel_; }
  std::string block_path(int block) const;

 private:
  // libFuzzer's merge runs the target again in a child, whose meta block
  // replaces the name of its parent's (which keeps its own mapping).
  struct StaleMetaRemoved {
    StaleMetaRemoved();
  } stale_meta_removed_;
  imatest::SharedMeta meta_;
  kernelsim::KernelSim kernel_;
  std::vector<uint8_t> pristine_;
};

}  // namespace imafuzz

extern "C" {
int LLVMFuzzerInitialize(int *argc, char ***argv);
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
}
