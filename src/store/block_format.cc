// The block digest and the block file's name and empty header.
#include "store/block_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "diag/log.h"
#include "store/block_digest.h"
#include "store/file_io.h"

namespace imacache {

// Value-initialised, so the digest, start_event, counts and end_time start at zero; used_size 80
// marks a block with no records yet.
block_header empty_block_header(int64_t now) {
  block_header header{};
  header.version = CACHE_BLOCK_VERSION;
  header.used_size = BLOCK_HEADER_SIZE;
  header.start_time = now;
  return header;
}

bool format_block_path(std::span<char, kPathSize> out, const char *cache_dir, int block) {
  // snprintf returns the length the whole path needs, so a result of kPathSize or more means the
  // text was cut; a negative one is an error.
  const int n = std::snprintf(out.data(), out.size(), "%s/%s%d", cache_dir, kBlockPrefix, block);
  if (n >= 0 && static_cast<size_t>(n) < out.size()) return true;
  out[0] = '\0';  // a cut path would name another file
  return false;
}

int calculate_cache_block_hash(const char *path, uint32_t used_size, uint8_t digest[kBlockHashSize]) {
  return calculate_block_hash_with(path, used_size, block_digest_buffer(), digest);
}

FileDigest digest_block_under(const char *path, const block_header &header) {
  // The header bytes the digest covers run from 32 up to used_size, capped at the header's end.
  // With used_size 80 or more that is the 48 bytes after block_hash; below 32 it is none.
  const uint32_t header_end = std::clamp(header.used_size, kDigestStart, BLOCK_HEADER_SIZE);
  const std::span<const uint8_t> head = header_bytes(header).subspan(kDigestStart, header_end - kDigestStart);
  // The half no worker holds.
  return digest_block_file(path, header.used_size, block_digest_half(0), head);
}

int block_hash_of(const char *path, const FileDigest &result, uint8_t digest[kBlockHashSize]) {
  // Only a file that would not open is logged; any other status short of done fails without a log.
  if (result.status == FileDigestStatus::not_opened) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "calculate_block_hash_under", "Failed to open %s for hash calc", path);
    return -1;
  }
  if (result.status != FileDigestStatus::done) return -1;
  std::memcpy(digest, result.digest.data(), kBlockHashSize);
  return 1;
}

int calculate_block_hash_under(const char *path, const block_header &header, uint8_t digest[kBlockHashSize]) {
  return block_hash_of(path, digest_block_under(path, header), digest);
}

}  // namespace imacache
