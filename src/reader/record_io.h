// Reading chunk records through a cursor's descriptor: a record's length,
// then its body. Lengths come from the file and are never trusted: a body
// is read only when the file holds it. No lock is taken here.
#pragma once

#include <cstdint>
#include <optional>

#include "tolva/chunk_codec.h"

namespace imacache {

// Closes `fd` when it names a file (above 0).
void close_descriptor(int fd);

// The u32 length of the record at `offset` (the descriptor is moved there
// first; a failed seek shows as a failed read), or nothing when fewer than
// 4 bytes come. The position then stands just past the length.
std::optional<uint32_t> read_record_length(int fd, uint32_t offset);

// A record below the block's used_size always lies wholly within it: the
// writer advances used_size only past complete records. A length there of
// 0, one that runs past used_size, or one beyond the largest record the
// append writes (kLargestChunkRecord) is damage, not the end of the data.
// Returns the used_size such a record breaks (logged under `name`, and the
// descriptor moved there, so that the next step leaves the damaged part of
// the block rather than reading inside the record); nothing for a record
// that fits, or when the header cannot be read.
std::optional<uint32_t> damaged_record(const char *name, int fd, uint32_t offset, uint32_t length);
// The same test without its line and without moving the descriptor.
std::optional<uint32_t> breaks_used_size(int fd, uint32_t offset, uint32_t length);

// True when `offset` lies at or past the header's used_size: nothing there
// is a record of the block yet (one may be half written).
bool at_or_past_used_size(int fd, uint32_t offset);

// Reads the `length` bytes that follow a record length just read and
// decodes them into `record`: true when decoded. A body longer than any
// chunk record, or one that runs past the end of the file, is not read (nor
// allocated); the position is left at the end of the file, as a short read
// would leave it. Otherwise the position stands just past what was read.
bool read_record_body(int fd, uint32_t length, IMACacheChunk *record);

}  // namespace imacache
