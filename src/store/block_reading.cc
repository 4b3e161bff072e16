// The caller's thread reads each piece once, a whole record where records
// lie as they should and raw pieces after anything else, hands it to the
// digest thread and decodes the record from the same buffer meanwhile.
#include "store/block_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel/canonical_form.h"
#include "store/digest_threads.h"
#include "store/file_io.h"
#include "store/piece_handover.h"
#include "store/regular_file.h"
#include "store/unique_fd.h"

namespace imacache {
namespace {

std::atomic<bool> g_readings_on{true};
std::unique_ptr<BlockReadings> g_readings;

BlockDigest sha256_of(std::span<const uint8_t> bytes) {
  Sha256 digest;
  digest.add(bytes);
  return digest.finish();
}

// Where a record as the encoder writes it holds block_data: behind
// start_event, caller_value and dup_name_count, each a tag and a varint.
// Nothing when the bytes do not lie that way; the decode has the last word.
std::optional<SidePart> block_data_part(std::span<const uint8_t> record) {
  size_t at = 0;
  const auto varint = [&](uint64_t &value) {
    value = 0;
    for (unsigned shift = 0; at < record.size() && shift < 64; shift += 7) {
      const uint8_t byte = record[at++];
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  uint64_t value = 0;
  for (const uint8_t tag : {uint8_t{0x08}, uint8_t{0x10}, uint8_t{0x18}}) {
    if (at >= record.size() || record[at++] != tag || !varint(value)) return std::nullopt;
  }
  if (at >= record.size() || record[at++] != 0x22 || !varint(value) || value > record.size() - at) {
    return std::nullopt;
  }
  return SidePart{at, static_cast<size_t>(value)};
}

// The facts of a decoded record and, for a block's first, what its
// signature check takes. `chain_elsewhere`: the digest of block_data in the
// kernel's own form is computed by the digest thread and filled in later.
RecordFacts facts_and_signature(const IMACacheChunk &chunk, std::optional<FirstChunkSignature> *first,
                                bool chain_elsewhere = false) {
  RecordFacts facts;
  facts.start_event = chunk.start_event;
  facts.has_data = chunk.block_data.len != 0 && chunk.block_data.data != nullptr;
  if (!facts.has_data) return facts;
  const std::span<const uint8_t> bytes(chunk.block_data.data, chunk.block_data.len);
  const std::optional<CanonicalView> view = canonical_signed_block(bytes);
  if (!view) {
    facts.chain = repacked_chain_digest(chunk);
    return facts;
  }
  facts.canonical = true;
  facts.chain = ChainDigestResult{ChainDigestStatus::computed, chain_elsewhere ? BlockDigest{} : sha256_of(bytes),
                                  view->block_number};
  if (first != nullptr && view->has_block) {
    *first = FirstChunkSignature{chunk.start_event, view->block_number, sha256_of(view->block),
                                 std::vector<uint8_t>(view->sign.begin(), view->sign.end())};
  }
  return facts;
}

// Decodes the record of `length` bytes at `offset` in `bytes`.
std::optional<RecordFacts> decode_record(std::span<const uint8_t> bytes, uint32_t offset,
                                         std::optional<FirstChunkSignature> *first, bool chain_elsewhere) {
  IMACacheChunk chunk{};
  if (tidl_IMACacheChunk_decode_ext(&chunk, bytes.data(), bytes.size(), std::malloc, nullptr, 0) != TIDL_OK) {
    (void)tidl_IMACacheChunk_free_ext(&chunk, std::free, 0, nullptr);
    return std::nullopt;
  }
  RecordFacts facts = facts_and_signature(chunk, first, chain_elsewhere);
  facts.offset = offset;
  (void)tidl_IMACacheChunk_free_ext(&chunk, std::free, 0, nullptr);
  return facts;
}

}  // namespace

RecordFacts facts_of(const IMACacheChunk &chunk) { return facts_and_signature(chunk, nullptr); }

ReadingBuffers::ReadingBuffers()
    : buffers_{std::make_unique_for_overwrite<uint8_t[]>(kPieceSize),
               std::make_unique_for_overwrite<uint8_t[]>(kPieceSize)} {}

FileDigest read_block(int fd, const block_header &header, ReadingBuffers &buffers, BlockReading &reading) {
  reading = BlockReading{};
  reading.header = header;
  const uint32_t used = header.used_size;
  struct stat st {};
  if (used < BLOCK_HEADER_SIZE || fstat(fd, &st) != 0) return digest_block_fd(fd, used, buffers.piece(0));
  reading.device = st.st_dev;
  reading.inode = st.st_ino;

  FileDigest result;
  result.status = FileDigestStatus::not_positioned;
  if (lseek(fd, kDigestStart, SEEK_SET) != static_cast<off_t>(kDigestStart)) return result;

  Sha256 digest;
  Pieces pieces;
  // The digest thread also takes the chain digest of every other record,
  // which evens out the two threads' work: slot n % 2 holds piece n's.
  std::array<BlockDigest, 2> side_digests{};
  std::array<std::optional<size_t>, 2> side_records{};  // whose digest each slot holds
  std::optional<std::jthread> worker = start_digest_thread([&] {
    size_t length = 0;
    std::optional<SidePart> side;
    while (const std::optional<uint64_t> n = pieces.take(length, &side)) {
      const std::span<const uint8_t> piece = buffers.piece(*n).first(length);
      digest.add(piece);
      if (side) side_digests[*n % 2] = sha256_of(piece.subspan(side->offset, side->length));
      pieces.done();
    }
  });
  const auto hand = [&](uint64_t n, size_t length, std::optional<SidePart> side = std::nullopt) {
    if (worker) {
      pieces.publish(length, side);
    } else {
      digest.add(buffers.piece(n).first(length));
    }
  };
  // Once the worker is done with slot `slot`: the chain digest it made.
  const auto collect = [&](size_t slot) {
    if (side_records[slot] && *side_records[slot] < reading.records.size()) {
      reading.records[*side_records[slot]].chain.digest = side_digests[slot];
    }
    side_records[slot].reset();
  };

  bool complete = true;
  bool records = true;  // the records lie as they should so far
  {
    const CloseOnExit closer(pieces);
    uint32_t position = kDigestStart;
    for (uint64_t n = 0; position < used; ++n) {
      if (worker) {
        pieces.wait_free(n);
        collect(n % 2);
      }
      const std::span<uint8_t> piece = buffers.piece(n);
      size_t want = 0;
      size_t got = 0;
      if (position == kDigestStart) {
        want = BLOCK_HEADER_SIZE - kDigestStart;
        got = static_cast<size_t>(read_full(fd, piece.first(want)));
        records = got == want && std::memcmp(piece.data(), header_bytes(header).data() + kDigestStart, want) == 0;
      } else if (records && used - position >= kRecordLengthSize) {
        uint32_t length = 0;
        want = kRecordLengthSize;
        got = static_cast<size_t>(read_full(fd, piece.first(want)));
        if (got == want) {
          std::memcpy(&length, piece.data(), sizeof length);
          records = length != 0 && length <= kLargestChunkRecord &&
                    uint64_t{position} + kRecordLengthSize + length <= used;
        }
        if (got == want && records) {
          want += length;
          got += static_cast<size_t>(read_full(fd, piece.subspan(kRecordLengthSize, length)));
        }
        if (got == want && records) {
          const std::span<const uint8_t> record = piece.subspan(kRecordLengthSize, length);
          std::optional<SidePart> side;
          if (worker && reading.records.size() % 2 == 1) side = block_data_part(record);
          if (side) side->offset += kRecordLengthSize;
          hand(n, got, side);
          // Decoded while the digest thread digests the same bytes.
          std::optional<FirstChunkSignature> *first = reading.records.empty() ? &reading.first : nullptr;
          std::optional<RecordFacts> facts = decode_record(record, position, first, side.has_value());
          records = facts.has_value();
          if (facts) {
            // The decode took the record as the encoder writes it, so the
            // part found is its block_data; the thread's digest is of use
            // where the chain digest is that of the bytes.
            if (side && facts->canonical) side_records[n % 2] = reading.records.size();
            reading.records.push_back(*facts);
            reading.longest = std::max(reading.longest, length);
          }
          position += static_cast<uint32_t>(got);
          continue;
        }
      } else {
        records = false;
        want = std::min<size_t>(used - position, piece.size());
        got = static_cast<size_t>(read_full(fd, piece.first(want)));
      }
      hand(n, got);
      position += static_cast<uint32_t>(got);
      if (got < want) {  // digested as far as the file goes
        complete = false;
        break;
      }
    }
  }
  worker.reset();  // joined: the digest and the side digests are the caller's again
  collect(0);
  collect(1);
  result.digest = digest.finish();
  result.status = FileDigestStatus::done;
  result.complete = complete;
  reading.whole = complete && records;
  if (!reading.whole) {
    reading.records.clear();
    reading.first.reset();
  }
  return result;
}

const BlockReading *BlockReadings::still_valid(uint8_t block, const char *path, size_t min_records,
                                               UniqueFd &file) const {
  const std::optional<BlockReading> &reading = blocks_[block];
  if (!reading || !reading->whole || reading->records.size() < min_records) return nullptr;
  file = open_regular_file(path, O_RDONLY).fd;
  struct stat st {};
  block_header now{};
  if (!file.valid() || fstat(file.get(), &st) != 0 || st.st_dev != reading->device || st.st_ino != reading->inode ||
      !read_block_header(file.get(), now) || std::memcmp(&now, &reading->header, sizeof now) != 0) {
    return nullptr;
  }
  ++served_;
  return &*reading;
}

void set_block_readings(bool on) { g_readings_on.store(on, std::memory_order_relaxed); }

bool block_readings_on() { return g_readings_on.load(std::memory_order_relaxed); }

BlockReadings &begin_readings() {
  g_readings = std::make_unique<BlockReadings>();
  return *g_readings;
}

BlockReadings *current_readings() { return g_readings.get(); }

void end_readings() { g_readings.reset(); }

}  // namespace imacache
