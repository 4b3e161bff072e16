/*
 * Reads the chunk records of a meta snapshot straight from the block files and hands each one to a
 * visitor. walk_chunks goes through the blocks from first_block up to the write block, passing
 * over deleted ones, and runs one BlockWalk per block. A BlockWalk opens the file read-only and
 * checks its header and version. It then steps through the length-prefixed records from
 * BLOCK_HEADER_SIZE to used_size, decoding each record. A fault in the whole block, or a length
 * that cannot be trusted, is handed to the visitor once and ends that block. A record that fails
 * to decode is handed over with its damage, and the walk goes on past it.
 */
#include "inspect/chunk_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cache/meta_block.h"
#include "inspect/block_files.h"
#include "store/block_format.h"
#include "store/file_io.h"

namespace imacache {
namespace {

// All of `out` from `offset`, or false.
bool pread_all(int fd, std::span<uint8_t> out, uint64_t offset) { return pread_full(fd, out, offset) == out.size(); }

// Holds one decoded record for as long as the visitor call lasts, and frees it only when the
// decode succeeded. A pointer to `record` is therefore not valid once the visitor returns.
struct DecodedRecord {
  IMACacheChunk record{};
  bool decoded = false;
  ~DecodedRecord() {
    if (decoded) (void)tidl_IMACacheChunk_free_ext(&record, std::free, 0, nullptr);
  }
};

// Walks one block. The visitor's answer to any visit, damage included, becomes the block's result,
// which tells walk_chunks whether to go on.
class BlockWalk {
 public:
  BlockWalk(const ima_cache_meta &meta, uint8_t block, const ChunkVisitor &visit)
      : meta_(meta), block_(block), visit_(visit) {}

  WalkStep run() {
    const auto path = inspected_block_path(meta_, block_);
    if (!path) return WalkStep::go_on;
    OpenedBlock file = open_block_readonly(path->data());
    switch (file.status) {
      case BlockOpen::opened: break;
      case BlockOpen::missing: return whole_block("file not found");
      case BlockOpen::not_regular: return whole_block("not a regular file");
      case BlockOpen::failed: return whole_block(std::string("cannot be opened: ") + std::strerror(file.error));
    }
    const std::optional<block_header> header = pread_block_header(file.fd.get());
    if (!header) return whole_block("header unreadable");
    if (header->version != CACHE_BLOCK_VERSION) return whole_block("unknown version");
    const uint64_t file_size = static_cast<uint64_t>(file.st.st_size);
    // Length fields are read only below both used_size and the real file size. With used_size 4096
    // and a 2000-byte file, a length field at offset 1998 is reported instead of being read past
    // the end.
    const uint64_t used = std::min<uint64_t>(header->used_size, file_size);

    uint64_t offset = BLOCK_HEADER_SIZE;
    while (offset < header->used_size) {
      uint32_t length = 0;
      if (offset + kRecordLengthSize > used ||
          !pread_all(file.fd.get(), {reinterpret_cast<uint8_t *>(&length), sizeof length}, offset)) {
        return damaged(offset, "the file ends inside the record's length");
      }
      // Below used_size a record always lies wholly within it.
      if (length == 0 || offset + kRecordLengthSize + length > header->used_size) {
        // With used_size 1000, a record at offset 900 whose length field claims 200 bytes would
        // end past 1000. Its end cannot be trusted, so the rest of the block is given up.
        return damaged(offset, "record claims " + std::to_string(length) + " bytes, not within used size " +
                                   std::to_string(header->used_size));
      }
      if (offset + kRecordLengthSize + length > file_size) return damaged(offset, "the file ends inside the record");
      std::vector<uint8_t> body(length);
      if (!pread_all(file.fd.get(), body, offset + kRecordLengthSize)) return damaged(offset, "record unreadable");
      DecodedRecord decoded;
      decoded.decoded =
          tidl_IMACacheChunk_decode_ext(&decoded.record, body.data(), body.size(), std::malloc, nullptr, 0) == TIDL_OK;
      // The offset is the record's own offset, not its body's offset.
      ChunkVisit visit{block_, static_cast<uint32_t>(offset), nullptr, {}};
      if (decoded.decoded) {
        // A chunk with start_event 0 is always visited. Only a positive start event beyond the
        // snapshot ends the walk, and it ends the whole walk, not just this block.
        if (decoded.record.start_event > 0 &&
            static_cast<uint64_t>(decoded.record.start_event) > meta_.last_recorded_event) {
          return WalkStep::stop;  // appended after the snapshot
        }
        visit.record = &decoded.record;
      } else {
        visit.damage = "record does not decode";
      }
      if (visit_(visit) == WalkStep::stop) return WalkStep::stop;
      // The next record is reached only through a length already checked against used_size, so the
      // loop always advances and ends.
      offset += kRecordLengthSize + length;
    }
    return WalkStep::go_on;
  }

 private:
  // Offset 0 marks a fault of the whole block, because no record starts inside the header.
  WalkStep whole_block(std::string why) { return visit_(ChunkVisit{block_, 0, nullptr, std::move(why)}); }
  WalkStep damaged(uint64_t offset, std::string why) {
    return visit_(ChunkVisit{block_, static_cast<uint32_t>(offset), nullptr, std::move(why)});
  }

  const ima_cache_meta &meta_;
  uint8_t block_;
  const ChunkVisitor &visit_;
};

}  // namespace

void walk_chunks(const ima_cache_meta &meta, uint8_t first_block, const ChunkVisitor &visit) {
  const auto deleted = deleted_blocks(meta);
  // The counter is 32-bit, so `block <= cur_write_block` cannot wrap. kCacheBlocks bounds any
  // value the snapshot holds.
  for (uint32_t block = first_block; block <= meta.cur_write_block && block < kCacheBlocks; ++block) {
    if (std::find(deleted.begin(), deleted.end(), block) != deleted.end()) continue;
    // An unused write block (nothing recorded, no file yet) has nothing to walk.
    if (block == meta.cur_write_block && meta.blocks[block].event_count == 0 &&
        meta.last_recorded_event <= uint64_t{kEventsPerBlock} * block) {
      // The file is opened only to learn whether it is missing. If an unused write block has a
      // file anyway, it is still walked, so any damage in it is reported.
      const auto path = inspected_block_path(meta, block);
      if (path && open_block_readonly(path->data()).status == BlockOpen::missing) break;
    }
    if (BlockWalk(meta, static_cast<uint8_t>(block), visit).run() == WalkStep::stop) return;
  }
}

}  // namespace imacache
