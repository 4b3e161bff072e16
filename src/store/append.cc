// at_ima_cache_add: one kernel block into the disk cache as one chunk
// record, behind the last one, with the block header, its digest, the meta
// block and the statistics brought up to date.
//
// The caller (the drain) holds the cache write lock and no meta lock. The
// meta block changes in two groups, each under one hold of the meta write
// lock: the new block's table entry, then the counters, table entry and
// hash entry of the chunk. Nothing is counted unless the record and the
// header that names it are on disk, and the counts are set from that
// header, not added to, so counting a chunk again changes nothing. The
// chunk that fills a block is counted before the block is closed: the
// close frees its kernel blocks, after which nothing could fetch the chunk
// again.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "cache/cache_lock.h"
#include "cache/meta_block.h"
#include "diag/c_boundary.h"
#include "diag/log.h"
#include "imacache/cache.h"
#include "imacache/oper.h"
#include "store/append_steps.h"
#include "store/block_file.h"
#include "store/chunk_record.h"

namespace imacache {
namespace {

#define ADD_LOG(...) IMA_LOG_AS(attest_dbg_flag_cache_lib, kAddStep, __VA_ARGS__)

struct Chunk {
  const void *data;
  uint64_t data_len;
  uint64_t chunk_seq;
  uint64_t caller_value;
  uint32_t dup_name_count;
  int32_t chunk_start;
  const uint8_t *hash;
};

// What the statistics need after the chunk was counted.
struct Counted {
  uint64_t last_recorded_event;
  uint32_t total_dup_events;
  uint64_t cache_size;
  ima_cache_block_entry entry;
};

// The list counted by dup_name_list_count: its items carry nothing, but the
// codec encodes as many as are counted.
struct FreeList {
  void operator()(uint32_t *p) const { std::free(p); }
};
using NameList = std::unique_ptr<uint32_t, FreeList>;

// True when the block's last record, the one ending at used_size, is
// `record` byte for byte.
bool last_record_is(const AppendTarget &target, std::span<const uint8_t> record) {
  const uint32_t used = target.header.used_size;
  if (used < BLOCK_HEADER_SIZE || record.size() > used - BLOCK_HEADER_SIZE) return false;
  std::vector<uint8_t> on_disk(record.size());
  const off_t at = static_cast<off_t>(used - record.size());
  return pread(target.fd.get(), on_disk.data(), on_disk.size(), at) == static_cast<ssize_t>(on_disk.size()) &&
         std::equal(on_disk.begin(), on_disk.end(), record.begin());
}

void start_block_entry(uint8_t block, uint64_t start_event) {
  {
    MetaWriteGuard hold;
    g_meta->blocks[block] = ima_cache_block_entry{start_event, 0, 0};
  }
  (void)update_block_start_oper_data(static_cast<uint32_t>(start_event), block, CACHE_BLOCK_FILE_SIZE);
}

Counted count_chunk(uint8_t block, const block_header &header, const Chunk &chunk) {
  MetaWriteGuard hold;
  ima_cache_meta &meta = *g_meta;
  ima_cache_block_entry &entry = meta.blocks[block];
  meta.last_recorded_block = static_cast<uint32_t>(chunk.chunk_seq);
  meta.last_recorded_event = header.start_event + header.event_count - 1;
  meta.total_dup_events += header.duplicate_count - entry.duplicate_count;
  entry = ima_cache_block_entry{header.start_event, header.duplicate_count, header.event_count};
  // chunk_seq was checked to lie within 1..20000 on entry.
  if (const auto slot = kernel_block_hash(meta, static_cast<uint32_t>(chunk.chunk_seq))) {
    std::memcpy(slot->data(), chunk.hash, kHashSize);
  }
  return Counted{meta.last_recorded_event, meta.total_dup_events, meta.cache_size, entry};
}

void publish(uint8_t block, const Counted &counted) {
  const time_t now = time(nullptr);
  struct tm local {};
  char text[32] = {};
  const char *when = localtime_r(&now, &local) != nullptr ? asctime_r(&local, text) : nullptr;
  if (update_cache_oper_data(static_cast<uint32_t>(counted.last_recorded_event), counted.total_dup_events, block,
                             counted.cache_size, when) == 0) {
    (void)update_block_oper_data(static_cast<uint32_t>(counted.entry.event_count), counted.entry.duplicate_count,
                                 static_cast<uint32_t>(counted.entry.start_event), block, when);
  }
}

int add_chunk(const Chunk &chunk, uint64_t num_events) {
  if (num_events != MAX_IMA_EVENTS) {
    ADD_LOG("Event count should be MAX IMA Events for cache chunks ");
    return -1;
  }
  // The chunk's number indexes the kernel block hash table (1..20000).
  if (chunk.chunk_seq == 0 || chunk.chunk_seq > kKernelBlocks) {
    ADD_LOG("Chunk Seq. %lu outside 1..%u, refused", chunk.chunk_seq, kKernelBlocks);
    return -1;
  }
  if (chunk.hash == nullptr || (chunk.data == nullptr && chunk.data_len != 0)) {
    ADD_LOG("Chunk Seq. %lu without its data or hash, refused", chunk.chunk_seq);
    return -1;
  }
  ADD_LOG("cache add: chunk start: %d", chunk.chunk_start);
  ADD_LOG("cache add: total event cnt: %lu", static_cast<unsigned long>(MAX_IMA_EVENTS));
  ADD_LOG("dup name count: %d", static_cast<int>(chunk.dup_name_count));

  NameList names;
  if (chunk.dup_name_count != 0) {
    names.reset(static_cast<uint32_t *>(std::calloc(chunk.dup_name_count, sizeof(uint32_t))));
    if (!names) {
      ADD_LOG("Malloc failed");
      return -1;
    }
  }
  IMACacheChunk record{};
  record.start_event = chunk.chunk_start;
  record.caller_value = chunk.caller_value;
  record.dup_name_count = chunk.dup_name_count;
  record.block_data.len = chunk.data_len;
  record.block_data.data = static_cast<uint8_t *>(const_cast<void *>(chunk.data));
  record.present = 0xFF;
  record.dup_name_list_count = chunk.dup_name_count;
  record.dup_name_list = names.get();
  const std::optional<ChunkRecord> encoded = ChunkRecord::encode(record, kAddStep);
  if (!encoded) return -1;

  ADD_LOG("Chunk Seq. being added: %lu", chunk.chunk_seq);
  if (g_meta == nullptr) return -1;

  const uint64_t start_event = static_cast<uint64_t>(static_cast<int64_t>(chunk.chunk_start));
  AppendTarget target;
  const PendingAppend append{encoded->bytes(), chunk.chunk_seq, chunk.dup_name_count};
  bool starts_block = false;
  switch (locate_block_to_append(start_event, append, target)) {
    case Located::cached:
      return 0;
    case Located::refused:
      return -1;
    case Located::uncounted:
      // Written, header and digest included, by an append that died before
      // it counted the chunk: counting it is all that is left to do, once
      // the record on disk is the one in hand.
      if (target.header.last_chunk_seq != chunk.chunk_seq) {
        ADD_LOG("Block %d ends with chunk %u, not %lu", target.block, target.header.last_chunk_seq, chunk.chunk_seq);
        return -1;
      }
      if (!last_record_is(target, encoded->bytes())) {
        ADD_LOG("Block %d ends with a record of chunk %lu other than the kernel's: not counted", target.block,
                chunk.chunk_seq);
        return -1;
      }
      ADD_LOG("Chunk Seq. %lu found written but not counted", chunk.chunk_seq);
      starts_block = target.header.event_count == MAX_IMA_EVENTS;
      target.pending.reset();  // it was for a record behind this one
      break;
    case Located::append:
      if (!write_chunk_to_cache(target, encoded->bytes(), chunk.chunk_seq, chunk.dup_name_count, start_event,
                                starts_block)) {
        return -1;
      }
      // From here the record is on disk: a failing header or digest write
      // is logged and found by the next validation, the chunk counts. The
      // digest computed at open covers this header, the used part read then
      // (nothing else writes it: the drain holds the cache write lock) and
      // the record just written behind it.
      update_cache_block_hdr(target.fd.get(), &target.header, target.block,
                             target.pending ? &*target.pending : nullptr);
      break;
  }
  const uint8_t block = target.block;
  if (starts_block) start_block_entry(block, start_event);
  publish(block, count_chunk(block, target.header, chunk));
  if (target.header.event_count >= EVENTS_PER_BLOCK) block_end(block, target.fd.get(), &target.header);
  target.fd.reset();
  ADD_LOG("Chunk Seq. successfull added: %lu", chunk.chunk_seq);
  return 1;
}

}  // namespace
}  // namespace imacache

extern "C" int at_ima_cache_add(const void *data, uint64_t data_len, uint64_t num_events, uint64_t chunk_seq,
                                uint64_t caller_value, uint32_t dup_name_count, int32_t chunk_start,
                                const uint8_t *hash) {
  return imacache::c_call(__func__, -1, [&]() -> int {
    return imacache::add_chunk({data, data_len, chunk_seq, caller_value, dup_name_count, chunk_start, hash},
                               num_events);
  });
}
