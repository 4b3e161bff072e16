// The system database with fuzzed paths and values. An input is
//   byte 0: type, byte 1: set flags, then the path up to a NUL, then the value.
// An item that was stored reads back as stored and deletes; nothing is left
// behind for the next input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_env.h"
#include "tolva/cerr.h"
#include "tolva/sysdb.h"

namespace {

sysdb_handle_t g_handle = nullptr;

[[noreturn]] void fault(const char *what, const std::string &path, uint32_t status) {
  std::fprintf(stderr, "%s at \"%s\": %s\n", what, path.c_str(), cerr_strerror(status));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  imafuzz::require_sandbox();
  if (_sysdb_bind(&g_handle, "/nodes/fuzz", 0) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t type = data[0] % 5;  // the three types and two that are none
  const uint32_t flags = data[1] & 0x3;
  const char *rest = reinterpret_cast<const char *>(data + 2);
  const size_t rest_size = size - 2;
  const void *nul = std::memchr(rest, 0, rest_size);
  const size_t path_size = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - rest) : rest_size;
  const std::string path(rest, path_size);
  const uint8_t *value = data + 2 + path_size + (nul != nullptr ? 1 : 0);
  const auto length = static_cast<uint32_t>(size - 2 - path_size - (nul != nullptr ? 1 : 0));

  const uint32_t set = sysdb_item_set(g_handle, path.c_str(), type, value, length, flags);
  uint32_t got_type = 0;
  void *got = nullptr;
  uint32_t got_length = 0;
  const uint32_t get = sysdb_item_get(g_handle, path.c_str(), &got_type, &got, &got_length, 0);
  if (get != 0 && got != nullptr) fault("failed get left a value", path, get);
  if (set == 0) {
    if (get != 0) fault("stored item does not read back", path, get);
    if (got_type != type || got_length != length || std::memcmp(got, value, length) != 0) {
      fault("item reads back changed", path, get);
    }
  }
  std::free(got);
  const uint32_t removed = sysdb_item_delete(g_handle, path.c_str(), 0);
  if (set == 0 && removed != 0) fault("stored item does not delete", path, removed);
  return 0;
}
