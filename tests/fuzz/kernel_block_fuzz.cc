// Kernel block intake: a fuzzed kernel block 1, in the simulator's file
// layout after a boot, drained into an empty cache. An input is one flag
// byte, then the block file. Flag bit 0 has the harness chain the block to
// block 0 (its `hash` set to block 0's digest) when it unpacks, so inputs
// reach past the chain check. Whatever the drain stores must validate.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "fuzz_env.h"
#include "imacache/kernel.h"
#include "store/block_format.h"
#include "store/validation.h"
#include "support/kernel_blocks.h"

namespace {

std::optional<imafuzz::FuzzCache> g_cache;
imatest::Digest g_block0_digest{};

std::vector<uint8_t> chained(std::vector<uint8_t> file) {
  const imatest::SignedBlock message = imatest::unpack_block(file);
  if (!message || message->block == nullptr) return file;
  TolvaIma__ImaBlock &block = *message->block;
  const ProtobufCBinaryData own = block.hash;  // the message frees its own
  const protobuf_c_boolean had_hash = block.has_hash;
  block.has_hash = 1;
  block.hash = {g_block0_digest.size(), g_block0_digest.data()};
  std::vector<uint8_t> out = imatest::pack_signed(*message);
  block.hash = own;
  block.has_hash = had_hash;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  imafuzz::require_sandbox();
  g_cache.emplace(false);
  g_block0_digest = imatest::sha256(imafuzz::read_bytes(g_cache->kernel().block_path(0)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  g_cache->reset();
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) != 0) file = chained(std::move(file));
  const std::string kernel_block = g_cache->kernel().block_path(1);
  imafuzz::write_bytes(kernel_block, file);

  (void)ima_cache_read_job(0);

  const std::string cached = g_cache->block_path(0);
  if (std::filesystem::exists(cached)) {
    imacache::block_header header{};
    std::ifstream(cached, std::ios::binary).read(reinterpret_cast<char *>(&header), sizeof header);
    if (imacache::validate_block(0, cached.c_str(), &header) != 1) __builtin_trap();
  }
  std::filesystem::remove(kernel_block);
  return 0;
}
