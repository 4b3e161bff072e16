/*
 * Sets up each drain test's world before the test body runs: a node named lc1 with a statistics
 * database, the cron entry, an owner-only cache directory recorded in the shared meta block, and a
 * booted, unsigned kernel simulator. cached_kernel_blocks then reads cache block 0's file
 * directly, walking its length-prefixed chunk records to list the kernel block numbers stored
 * there.
 */
#include "drain_fixture.h"

#include <cstring>
#include <filesystem>
#include <string>

#include "cache/cache_lock.h"
#include "kernel_test_support.h"
#include "store/block_format.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tolva/chunk_codec.h"

namespace kerneltest {

DrainTest::DrainTest() {
  make_node_with_database();
  imatest::write_file("/etc/cron.d/attestation_ima.crontab", "*/5 * * * * root /usr/bin/imacache drain\n");
  std::filesystem::create_directories(kDrainCacheDir);
  std::filesystem::permissions(kDrainCacheDir, std::filesystem::perms::owner_all);
  // Copies at most one byte less than the field holds, so the copy itself never writes the field's
  // last byte.
  std::strncpy(meta().cache_dir, kDrainCacheDir, sizeof meta().cache_dir - 1);
  kernelsim::Options options;
  options.seed = 11;
  options.sign = false;
  // The same number ends kDrainCacheDir, after the node name lc1.
  options.creation_seconds = 1700000123;
  kernel_ = std::make_unique<kernelsim::KernelSim>(options);
  kernel_->boot();
}

uint32_t DrainTest::last_recorded_block() {
  const imacache::MetaReadGuard hold;
  return meta().last_recorded_block;
}

std::vector<int32_t> cached_kernel_blocks() {
  std::vector<int32_t> out;
  const Bytes file = imatest::read_bytes(std::string(kDrainCacheDir) + "/ima-cache-0");
  if (file.size() < imacache::BLOCK_HEADER_SIZE) return out;
  imacache::block_header header;
  std::memcpy(&header, file.data(), sizeof header);
  size_t at = imacache::BLOCK_HEADER_SIZE;
  // Both bounds come from the header: records are read only up to used_size, and the loop stops
  // outright if used_size claims more than the file holds. Each record is a kRecordLengthSize
  // length followed by that many chunk bytes, so after a length of 200 the next record starts
  // kRecordLengthSize + 200 bytes on.
  while (at + imacache::kRecordLengthSize <= header.used_size && header.used_size <= file.size()) {
    uint32_t length = 0;
    std::memcpy(&length, file.data() + at, sizeof length);
    at += imacache::kRecordLengthSize;
    if (length == 0 || at + length > header.used_size) break;
    IMACacheChunk chunk{};
    if (tidl_IMACacheChunk_decode_ext(&chunk, file.data() + at, length, nullptr, nullptr, 0) != TIDL_OK) break;
    const imatest::SignedBlock block = imatest::unpack_block({chunk.block_data.data, chunk.block_data.len});
    // A chunk whose block data does not unpack is listed as -1 instead of being skipped, so the
    // list keeps one entry per record in file order.
    out.push_back(block && block->block ? block->block->block_number : -1);
    tidl_IMACacheChunk_free_ext(&chunk, nullptr, 0, nullptr);
    at += length;
  }
  return out;
}

}  // namespace kerneltest
