// The events of a decoded chunk record: its block_data unpacked as the
// kernel's signed block, each record numbered from the chunk's start_event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tolva/chunk_codec.h"
#include "tolva_ima.pb-c.h"

namespace imacli {

// Calls `each(event_number, record)` for the chunk's records in order;
// false when block_data does not unpack to a block of records.
bool for_each_event(const IMACacheChunk &chunk,
                    const std::function<void(uint64_t event, const TolvaIma__ImaRecord &record)> &each);

// The record as a line of the IMA ASCII measurement list:
// "PCR template-hash template-name sha256:file-hash file-name".
std::string ima_ascii_line(const TolvaIma__ImaRecord &record);

}  // namespace imacli
