#include "store/reconcile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "kernel/kernel_block.h"
#include "store/block_file.h"
#include "store/block_format.h"
#include "store/block_path.h"
#include "store/cache_size.h"
#include "store/file_io.h"
#include "store/unique_fd.h"
#include "store/validation.h"
#include "tolva/chunk_codec.h"

namespace imacache {
namespace {

using Path = std::array<char, kPathSize>;

// What the meta block says, copied under one hold.
struct Said {
  uint8_t block = 0;
  std::string dir;
  uint32_t last_block = 0;
  uint64_t last_event = 0;
  ima_cache_block_entry entry{};
  uint64_t cache_size = 0;
};

std::optional<Said> what_meta_says() {
  const MetaReadGuard hold;
  const std::optional<uint8_t> block = current_block(*g_meta);
  const std::optional<std::string_view> dir = usable_cache_dir(*g_meta);
  if (!block || !dir) return std::nullopt;
  return Said{*block, std::string(*dir), g_meta->last_recorded_block, g_meta->last_recorded_event,
              g_meta->blocks[*block], g_meta->cache_size};
}

// A block file opened for reading as a regular file, never through a link
// or onto a FIFO.
UniqueFd open_block_file(const char *path) {
  UniqueFd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (fd.valid() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return UniqueFd();
  return fd;
}

enum class FileIs { missing, readable, unreadable };

struct WriteBlockFile {
  FileIs state = FileIs::missing;
  block_header header{};
};

WriteBlockFile look_at(const char *path) {
  WriteBlockFile file;
  struct stat st {};
  if (lstat(path, &st) != 0) {
    file.state = errno == ENOENT ? FileIs::missing : FileIs::unreadable;
    return file;
  }
  const UniqueFd fd = open_block_file(path);
  file.state = fd.valid() && read_block_header(fd.get(), file.header) ? FileIs::readable : FileIs::unreadable;
  return file;
}

// Where the files put the write position.
struct Position {
  uint64_t last_event = 0;
  uint32_t last_block = 0;
  ima_cache_block_entry entry{};
};

Position position_of(uint8_t block, const WriteBlockFile &file) {
  if (file.state == FileIs::readable && file.header.event_count != 0) {
    const block_header &h = file.header;
    return Position{h.start_event + h.event_count - 1, h.last_chunk_seq,
                    ima_cache_block_entry{h.start_event, h.duplicate_count, h.event_count}};
  }
  return Position{uint64_t{kEventsPerBlock} * block, kChunksPerBlock * block, {}};
}

bool agrees(const Said &said, const Position &files) {
  return said.last_event == files.last_event && said.last_block == files.last_block &&
         std::memcmp(&said.entry, &files.entry, sizeof said.entry) == 0;
}

// The cache directory went (removed under the running processes): it is
// made again, the operator hears of the write block that went with it, and
// validation takes the rest from there.
bool restore_directory(const Said &said) {
  struct stat st {};
  if (lstat(said.dir.c_str(), &st) == 0 || errno != ENOENT) return true;
  Path path{};
  if (!format_block_path(path, said.dir.c_str(), said.block)) return false;
  IMA_LOG("cache directory %s is gone: made again", said.dir.c_str());
  if (mkdir(said.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    IMA_LOG("cannot make cache directory %s again: %s", said.dir.c_str(), std::strerror(errno));
    return false;
  }
  IMA_RAISE(ima_disk_lost_block, path.data(), said.block);
  (void)validate_all_blocks();
  return true;
}

struct DecodedChunk {
  IMACacheChunk chunk{};
  ~DecodedChunk() { (void)tidl_IMACacheChunk_free_ext(&chunk, std::free, 0, nullptr); }
};

// The chain hash that record `index` of `block` carries, read from its
// kernel block.
std::optional<std::array<uint8_t, kHashSize>> carried_hash(const std::string &dir, uint8_t block, uint32_t index) {
  Path path{};
  if (!format_block_path(path, dir.c_str(), block)) return std::nullopt;
  const UniqueFd fd = open_block_file(path.data());
  block_header header{};
  if (!fd.valid() || !read_block_header(fd.get(), header)) return std::nullopt;
  uint32_t offset = BLOCK_HEADER_SIZE;
  uint32_t length = 0;
  for (uint32_t k = 0;; ++k) {
    if (uint64_t{offset} + kRecordLengthSize > header.used_size ||
        pread(fd.get(), &length, sizeof length, offset) != static_cast<ssize_t>(sizeof length) ||
        uint64_t{offset} + kRecordLengthSize + length > header.used_size) {
      return std::nullopt;
    }
    if (k == index) break;
    offset += kRecordLengthSize + length;
  }
  std::vector<uint8_t> bytes(length);
  if (pread(fd.get(), bytes.data(), length, offset + kRecordLengthSize) != static_cast<ssize_t>(length)) {
    return std::nullopt;
  }
  DecodedChunk decoded;
  if (tidl_IMACacheChunk_decode_ext(&decoded.chunk, bytes.data(), length, std::malloc, nullptr, 0) != TIDL_OK) {
    return std::nullopt;
  }
  const UniqueSignedBlock message =
      unpack_signed_block({decoded.chunk.block_data.data, decoded.chunk.block_data.len});
  if (!message || message->block == nullptr || !message->block->has_hash || message->block->hash.len != kHashSize) {
    return std::nullopt;
  }
  std::array<uint8_t, kHashSize> hash{};
  std::memcpy(hash.data(), message->block->hash.data, kHashSize);
  return hash;
}

// A chunk counted by a process that died before it stored the chunk's
// chain hash has an empty entry: it is read back from the record.
void restore_last_hash(const Said &said) {
  const uint32_t seq = said.last_block;
  if (!is_kernel_block(seq)) return;
  {
    const MetaReadGuard hold;
    const auto entry = kernel_block_hash(*g_meta, seq);
    if (!entry || std::any_of(entry->begin(), entry->end(), [](uint8_t b) { return b != 0; })) return;
  }
  const uint8_t block = static_cast<uint8_t>(block_of_chunk(seq));
  const auto hash = carried_hash(said.dir, block, seq - first_chunk_of_block(block));
  if (!hash) {
    IMA_LOG("chain hash of chunk %u missing and not readable from block %d", seq, block);
    return;
  }
  IMA_LOG("chain hash of chunk %u restored from block %d", seq, block);
  const MetaWriteGuard hold;
  if (const auto entry = kernel_block_hash(*g_meta, seq)) std::memcpy(entry->data(), hash->data(), kHashSize);
}

// A write block that holds its 100th chunk, counted, but whose close was
// cut short: the close is finished now rather than at the next append,
// which may be long in coming, while the kernel holds on to its blocks.
void finish_close(uint8_t block, const char *path, const WriteBlockFile &file) {
  if (file.state != FileIs::readable || file.header.event_count < EVENTS_PER_BLOCK) return;
  block_header header = file.header;
  // The last block stays current once closed: done when the kernel let go.
  const bool last = block + 1u >= MAX_CACHE_BLOCKS;
  if (header.end_time != 0 && last && !kernel_block_exists(kernel_block_path(first_chunk_of_block(block)))) return;
  if (header.end_time == 0 || header.event_count != EVENTS_PER_BLOCK) {
    if (validate_block(block, path, &header) != 1) {
      (void)validate_all_blocks();
      return;
    }
  }
  UniqueFd fd = open_fd(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid() && errno == EPERM) fd = open_block_file(path);  // sealed already
  if (!fd.valid()) return;
  IMA_LOG("block %d is full and still current: its close is finished", block);
  block_end(block, fd.get(), &header);
}

}  // namespace

void reconcile_with_files() {
  if (g_meta == nullptr) return;
  std::optional<Said> said = what_meta_says();
  if (!said) {
    IMA_LOG("write position or cache directory unusable, nothing reconciled");
    return;
  }
  if (!restore_directory(*said)) return;
  said = what_meta_says();
  if (!said) return;

  Path path{};
  if (!format_block_path(path, said->dir.c_str(), said->block)) return;
  const WriteBlockFile file = look_at(path.data());
  // An unreadable write block is left to the open's check, which drops it.
  if (file.state == FileIs::unreadable) return;
  const Position files = position_of(said->block, file);
  bool changed = false;
  if (!agrees(*said, files)) {
    if (file.state == FileIs::readable && file.header.event_count != 0 &&
        validate_block(said->block, path.data(), &file.header) != 1) {
      (void)validate_all_blocks();  // a damaged write block: dropped, counters reset
      return;
    }
    IMA_LOG("counters of block %d disagree with its file: last chunk %u event %lu set to chunk %u event %lu",
            said->block, said->last_block, static_cast<unsigned long>(said->last_event), files.last_block,
            static_cast<unsigned long>(files.last_event));
    const MetaWriteGuard hold;
    ima_cache_block_entry &entry = g_meta->blocks[said->block];
    g_meta->total_dup_events += files.entry.duplicate_count - entry.duplicate_count;
    entry = files.entry;
    g_meta->last_recorded_event = files.last_event;
    g_meta->last_recorded_block = files.last_block;
    said->last_block = files.last_block;
    changed = true;
  }
  restore_last_hash(*said);
  finish_close(said->block, path.data(), file);
  const uint64_t size = recount_cache_size();
  if (!changed && size == said->cache_size) return;
  uint64_t last_event = 0;
  uint32_t dups = 0;
  {
    const MetaReadGuard hold;
    last_event = g_meta->last_recorded_event;
    dups = g_meta->total_dup_events;
  }
  (void)update_cache_oper_data(static_cast<uint32_t>(last_event), dups, said->block, size, nullptr);
}

}  // namespace imacache
