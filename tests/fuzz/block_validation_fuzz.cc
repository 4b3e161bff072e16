// Block validation over a fuzzed cache block 0: validate_block on its
// header, then the block walk and the chunk walk over the cache it forms.
// An input is one flag byte, then the file. Flag bit 0 has the harness
// write the file's true digest into its header, so inputs reach past the
// digest check.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_env.h"
#include "imacache/cache.h"
#include "store/block_format.h"
#include "store/validation.h"
#include "support/kernel_blocks.h"

namespace {

std::optional<imafuzz::FuzzCache> g_cache;

void put_true_digest(std::vector<uint8_t> &file) {
  imacache::block_header header;
  std::memcpy(&header, file.data(), sizeof header);
  const size_t end = std::min<size_t>(header.used_size, file.size());
  if (end <= imacache::kDigestStart) return;
  const imatest::Digest digest =
      imatest::sha256(std::span<const uint8_t>(file).subspan(imacache::kDigestStart, end - imacache::kDigestStart));
  std::memcpy(file.data(), digest.data(), digest.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  imafuzz::require_sandbox();
  g_cache.emplace(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  g_cache->reset();
  std::vector<uint8_t> file(data + 1, data + size);
  file.reserve(1);  // data() is never null
  if ((data[0] & 1) != 0 && file.size() >= imacache::BLOCK_HEADER_SIZE) put_true_digest(file);
  const std::string path = g_cache->block_path(0);
  imafuzz::write_bytes(path, file);

  imacache::block_header header{};
  std::memcpy(&header, file.data(), std::min(file.size(), sizeof header));
  (void)imacache::validate_block(0, path.c_str(), &header);
  (void)validate_all_blocks();
  (void)imacache::validate_all_chunks();
  return 0;
}
