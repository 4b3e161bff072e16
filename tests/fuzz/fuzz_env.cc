/*
 * Gives the fuzz targets their shared setup: a sandbox guard, whole-file write and read helpers,
 * the chip credentials, and FuzzCache. FuzzCache removes a stale meta block name, maps a fresh
 * one, makes the cache directory, boots the kernel simulator and snapshots the meta bytes. reset
 * then empties the directory and copies that snapshot back, so each input starts from the state
 * boot left.
 */
#include "fuzz_env.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tolva/qom.h"
#include "tolva/qom_sim.h"

namespace imafuzz {

namespace fs = std::filesystem;

void require_sandbox() {
  if (access("/.imasandbox", F_OK) != 0) {
    std::fprintf(stderr, "FATAL: fuzz targets run inside the imasandbox namespace sandbox only\n");
    std::abort();
  }
}

// A failed write leaves the stream failed, so the one flush check catches it as well.
void write_bytes(const std::string &path, std::span<const uint8_t> bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "FATAL: cannot write %s\n", path.c_str());
    std::abort();
  }
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void install_chip_credentials() {
  if (qom_sim_set_credential("Init", "Hobraln728") != QOM_STATUS_OK) std::abort();
  const std::string password = "Hobraln728\n";
  const std::string path = "/etc/tolva/attestation/qom_credential";
  write_bytes(path, {reinterpret_cast<const uint8_t *>(password.data()), password.size()});
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

namespace {

// A fixed seed and creation time make every process boot the same simulated kernel.
kernelsim::Options kernel_options(bool sign) {
  kernelsim::Options options;
  options.seed = 7;
  options.sign = sign;
  options.creation_seconds = 1700000123;
  return options;
}

}  // namespace

// Declared as the first member, so this runs before meta_ maps the block.
FuzzCache::StaleMetaRemoved::StaleMetaRemoved() { shm_unlink(IMA_CACHE_META_NAME); }

FuzzCache::FuzzCache(bool sign) : kernel_(kernel_options(sign)) {
  fs::create_directories(kCacheDir);
  fs::permissions(kCacheDir, fs::perms::owner_all);
  std::strncpy(meta().cache_dir, kCacheDir, sizeof meta().cache_dir - 1);
  kernel_.boot();
  const std::span<const uint8_t> bytes = meta_.bytes();
  // Taken after boot, so reset restores the meta block as boot left it.
  pristine_.assign(bytes.begin(), bytes.end());
}

void FuzzCache::reset() {
  std::error_code ec;
  // The error_code overloads keep a missing directory or a failed removal from throwing.
  for (const fs::directory_entry &entry : fs::directory_iterator(kCacheDir, ec)) fs::remove_all(entry.path(), ec);
  std::memcpy(&meta(), pristine_.data(), pristine_.size());
}

std::string FuzzCache::block_path(int block) const {
  return std::string(kCacheDir) + "/ima-cache-" + std::to_string(block);
}

}  // namespace imafuzz
