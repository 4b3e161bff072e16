/*
 * Checks each free request the harness sees: from the kernel's block directory it takes up to the
 * 100 lowest-numbered blocks. It maps each one to cache block (n - 1) / 100 and parses that cache
 * file once. A file is accepted only when closed with a matching digest; its length-prefixed chunk
 * records then yield a map from kernel block number to SHA-256. Each kernel block must appear
 * there with the same digest as its current file. The first mismatch is appended to a fault file
 * and ends the check, and take_free_faults reads that file back and deletes it.
 */
#include "free_guard.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "cache/meta_block.h"
#include "crypto.h"
#include "kernelsim.h"
#include "store/block_format.h"
#include "support/cache/test_cache.h"
#include "support/sandbox.h"
#include "tolva/chunk_codec.h"

namespace crash {
namespace {

constexpr const char *kFaults = "/run/crash-free-faults";
// How many of the oldest kernel blocks one free request covers.
constexpr size_t kFreed = 100;

std::vector<uint32_t> kernel_blocks_oldest_first() {
  std::vector<uint32_t> numbers;
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(kernelsim::kDefaultBlockDir), closedir);
  if (!dir) return numbers;
  while (const dirent *entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Only all-digit names other than "0" count, so entries such as "." and ".." are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == "0") continue;
    numbers.push_back(static_cast<uint32_t>(std::stoul(name)));
  }
  // Ascending order puts the oldest, lowest-numbered blocks first.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The digest of each chunk's kernel block in a closed cache block whose own
// digest checks, by chunk number; empty (and `why` set) otherwise.
std::map<uint32_t, kernelsim::Digest> closed_block_chunks(const std::string &path, std::string &why) {
  std::map<uint32_t, kernelsim::Digest> chunks;
  const imatest::Bytes file = imatest::read_part(path);
  imacache::block_header header{};
  if (file.size() < sizeof header) {
    why = "missing or shorter than a header";
    return chunks;
  }
  std::memcpy(&header, file.data(), sizeof header);
  // Closed means an end time is set, the event count is full, and the used size fits inside the
  // bytes read.
  if (header.end_time == 0 || header.event_count != imacache::EVENTS_PER_BLOCK || header.used_size > file.size()) {
    why = "not closed";
    return chunks;
  }
  const kernelsim::Digest digest =
      kernelsim::sha256({file.data() + imacache::kDigestStart, header.used_size - imacache::kDigestStart});
  if (std::memcmp(digest.data(), header.block_hash, digest.size()) != 0) {
    why = "its digest does not check";
    return chunks;
  }
  // Records follow the header as a 4-byte host-order length and then the encoded chunk.
  for (size_t at = imacache::BLOCK_HEADER_SIZE; at + 4 <= header.used_size;) {
    uint32_t length = 0;
    std::memcpy(&length, file.data() + at, sizeof length);
    at += 4;
    // A zero length or a record running past used_size ends the walk, and the chunks found so far
    // are kept.
    if (length == 0 || at + length > header.used_size) break;
    IMACacheChunk chunk{};
    if (tidl_IMACacheChunk_decode_ext(&chunk, file.data() + at, length, malloc, nullptr, 0) == TIDL_OK &&
        chunk.start_event >= 1) {
      // Each kernel block spans 1000 events: start_event 1 gives block 1, and 2001 gives block 3.
      const auto seq = static_cast<uint32_t>((chunk.start_event - 1) / 1000 + 1);
      chunks[seq] = kernelsim::sha256({chunk.block_data.data, static_cast<size_t>(chunk.block_data.len)});
    }
    // Freed whether or not the decode succeeded; chunks that fail to decode, or start at event 0,
    // are just left out of the map.
    tidl_IMACacheChunk_free_ext(&chunk, free, 0, nullptr);
    at += length;
  }
  return chunks;
}

void note(const std::string &fault) {
  // Appending lets notes from several requests and processes build up until take_free_faults
  // clears them.
  std::ofstream out(kFaults, std::ios::app);
  out << fault << "\n";
}

}  // namespace

void check_free_request() {
  // Without a mapped meta block there is no cache directory to check against, so nothing is
  // checked.
  if (imacache::g_meta == nullptr) return;
  const std::string dir(imacache::cache_dir(*imacache::g_meta));
  std::vector<uint32_t> oldest = kernel_blocks_oldest_first();
  if (oldest.size() > kFreed) oldest.resize(kFreed);
  std::map<uint32_t, std::map<uint32_t, kernelsim::Digest>> blocks;
  for (const uint32_t n : oldest) {
    // Kernel blocks 1 to 100 belong to cache block 0; block 250 belongs to "ima-cache-2".
    const uint32_t block = (n - 1) / 100;
    std::string why;
    // Each cache file is parsed at most once per request; a file that fails stops the check at its
    // first kernel block.
    if (!blocks.contains(block)) {
      blocks[block] = closed_block_chunks(dir + "/ima-cache-" + std::to_string(block), why);
      if (!why.empty()) {
        note("free request would free kernel block " + std::to_string(n) + " while cache block " +
             std::to_string(block) + " is " + why);
        return;
      }
    }
    const auto chunk = blocks[block].find(n);
    const imatest::Bytes kernel_file = imatest::read_part(kernelsim::kDefaultBlockDir + std::to_string(n));
    // Compares the cache's chunk with the kernel file as it is now, so a missing chunk and
    // differing bytes are reported alike.
    if (chunk == blocks[block].end() || chunk->second != kernelsim::sha256(kernel_file)) {
      note("free request would free kernel block " + std::to_string(n) + ", which cache block " +
           std::to_string(block) + " does not hold as published");
      return;
    }
  }
}

std::vector<std::string> take_free_faults() {
  std::vector<std::string> faults;
  std::istringstream in(imatest::read_file(kFaults));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) faults.push_back(line);
  }
  // Removing the file after reading starts the next step with no faults.
  std::remove(kFaults);
  return faults;
}

}  // namespace crash
