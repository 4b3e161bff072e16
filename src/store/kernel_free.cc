#include "store/kernel_free.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "kernel/kernel_block.h"
#include "kernel/kernel_ctrl.h"
#include "store/block_format.h"
#include "store/file_io.h"
#include "store/unique_fd.h"

namespace imacache {
namespace {

// In the cache directory, beside the block files.
constexpr const char *kRequestMark = ".free-request";

// The oldest numbered block the kernel holds: it frees 100 at a time,
// oldest first, so only 1 + a multiple of 100 needs a look. 0 for none.
int64_t oldest_kernel_block() {
  for (uint32_t n = 1; n <= kKernelBlocks; n += CHUNKS_PER_BLOCK) {
    if (kernel_block_exists(kernel_block_path(n))) return n;
  }
  return 0;
}

std::optional<std::string> mark_path() {
  const MetaReadGuard hold;
  const auto dir = usable_cache_dir(*g_meta);
  if (!dir) return std::nullopt;
  return std::string(*dir) + "/" + kRequestMark;
}

// The oldest block at the last request, when one was recorded.
std::optional<int64_t> last_request(const std::string &path) {
  const UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  std::array<char, 24> text{};
  const ssize_t n = fd.valid() ? pread(fd.get(), text.data(), text.size() - 1, 0) : -1;
  if (n <= 0) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Written whole under another name first: a kill leaves the old mark or
// the new one.
void record_request(const std::string &path, int64_t oldest) {
  const std::string temp = path + ".new";
  const std::string text = std::to_string(oldest) + "\n";
  {
    (void)unlink(temp.c_str());
    const UniqueFd fd = open_fd(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.valid() ||
        write_full(fd.get(), {reinterpret_cast<const uint8_t *>(text.data()), text.size()}) != text.size()) {
      IMA_LOG("cannot record the free request in %s", path.c_str());
      return;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) IMA_LOG("cannot record the free request in %s", path.c_str());
}

}  // namespace

bool free_kernel_blocks_of(uint8_t block) {
  if (g_meta == nullptr) return false;
  const int64_t first = int64_t{first_chunk_of_block(block)};
  const int64_t oldest = oldest_kernel_block();
  // Nothing of this block left, or what the kernel would free goes beyond it.
  if (oldest == 0 || oldest > first) {
    IMA_LOG("kernel holds no block of cache block %d: nothing asked", block);
    return false;
  }
  const std::optional<std::string> mark = mark_path();
  if (!mark) return false;
  if (last_request(*mark) == oldest) {
    IMA_LOG("kernel still holds block %ld as at the last free request: not asked again", static_cast<long>(oldest));
    return false;
  }
  constexpr int kFreed = static_cast<int>(kBlocksFreedPerRequest);
  const FreeOutcome outcome = request_kernel_block_free();
  // Recorded once the kernel took it. A process killed in between leaves no
  // mark, and a kernel that has not acted yet may be asked a second time:
  // the lesser harm beside a mark for a request never sent, which would
  // hold the kernel's memory for good.
  if (outcome == FreeOutcome::served) record_request(*mark, oldest);
  if (outcome == FreeOutcome::refused) {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "block_end", "Failed to free kernel memory corresponding to %d cache block",
               block);
    IMA_RAISE(ima_kernel_drain_fail, kFreed);
  } else {
    IMA_LOG_AS(attest_dbg_flag_cache_lib, "block_end", "Deleted kernel blocks succeeded for block %d", block);
    IMA_RAISE(ima_kernel_drain_success, kFreed);
  }
  return outcome == FreeOutcome::served;
}

}  // namespace imacache
