/*
 * Builds and inspects the inputs of the kernel-side tests: block file paths and packed unsigned
 * blocks, a pattern-filled chunk record whose bytes reveal any write, reads of node statistics
 * from the sysdb tree under nodes/lc1, and a capability drop that makes mode-000 files unopenable
 * for a root process.
 */
#include "kernel_test_support.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kernelsim.h"
#include "support/kernel_blocks.h"
#include "support/sandbox.h"
#include "tolva/sysdb.h"

namespace kerneltest {

namespace {

constexpr uint8_t kPattern = 0xA5;
uint8_t g_sentinel_data[4] = {1, 2, 3, 4};

}  // namespace

std::string block_path(int64_t number) { return "/sys/kernel/security/tolva_ima/" + std::to_string(number); }

void write_block(int64_t number, const Bytes &bytes) {
  imatest::write_file(block_path(number), std::string(bytes.begin(), bytes.end()));
}

Bytes block_file(int64_t number) { return imatest::read_bytes(block_path(number)); }

// Every record is made with the mixed shape, and the hash is 32 bytes long. When with_seqno is
// false only record 0 loses its seqno, so a block from event 5001 still carries seqnos from 5002
// on.
Bytes make_block(int32_t number, uint32_t first, uint32_t count, bool with_seqno) {
  kernelsim::Block block;
  block.number = number;
  block.hash = Bytes(32, 0x11);
  for (uint32_t i = 0; i < count; ++i) {
    kernelsim::Record record = kernelsim::make_record(3, first + i, kernelsim::RecordShape::mixed);
    if (!with_seqno && i == 0) record.seqno.reset();
    block.records.push_back(std::move(record));
  }
  return kernelsim::pack_signed(block, std::nullopt);
}

SentinelChunk::SentinelChunk() {
  // Filling every byte, padding included, lets untouched() compare whole records with memcmp. The
  // two pointers are then set to fixed values, so two fresh sentinels are byte-identical.
  std::memset(&chunk, kPattern, sizeof chunk);
  chunk.block_data.data = g_sentinel_data;
  chunk.dup_name_list = nullptr;
}

// Compares against a freshly built sentinel rather than a stored copy, relying on the constructor
// producing the same bytes each time.
bool SentinelChunk::untouched() const {
  SentinelChunk fresh;
  return std::memcmp(&fresh.chunk, &chunk, sizeof chunk) == 0;
}

// The buffer is released with std::free, so it must come from the malloc family. Nulling the
// pointer and length makes a second call free only nullptr.
void release(IMACacheChunk &chunk) {
  std::free(chunk.block_data.data);
  chunk.block_data.data = nullptr;
  chunk.block_data.len = 0;
}

void make_node_with_database() {
  imatest::write_file("/etc/tolva/platform/node_name", "lc1\n");
  imatest::write_file("/pkg/lib/libsysdb.so", "");
}

namespace {

std::optional<Bytes> stored_bytes(const std::string &path, uint32_t type) {
  sysdb_handle_t handle = nullptr;
  // A bind failure, like a failed lookup, is reported as no value.
  if (_sysdb_bind(&handle, "/oper/attestation/gl/ima-cache-data/", 0) != 0) return std::nullopt;
  void *value = nullptr;
  uint32_t length = 0;
  const uint32_t status = sysdb_item_get(handle, ("nodes/lc1/" + path).c_str(), &type, &value, &length, 0);
  // The handle is unbound before the status is checked, so neither path leaves it bound.
  _sysdb_unbind(handle);
  if (status != 0) return std::nullopt;
  Bytes out(static_cast<uint8_t *>(value), static_cast<uint8_t *>(value) + length);
  std::free(value);
  return out;
}

}  // namespace

std::optional<uint32_t> stored_u32(const std::string &path) {
  const auto bytes = stored_bytes(path, SYSDB_TYPE_U32);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  return value;
}

std::optional<std::string> stored_text(const std::string &path) {
  const auto bytes = stored_bytes(path, SYSDB_TYPE_STRING);
  if (!bytes || bytes->empty()) return std::nullopt;
  // The stored string's final byte, its terminator, is dropped; an empty value gives no text.
  return std::string(bytes->begin(), bytes->end() - 1);
}

bool drop_file_access_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // With capability header version 3 the sets span two 32-bit words: cap / 32 picks the word and
    // cap % 32 the bit. Only the effective set is cleared; the permitted set is left as it was.
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace kerneltest
