// The record reader of the event readers: decodes one chunk record and,
// when signing is on, verifies its kernel signature.
#pragma once

#include <cstdint>

#include "tolva/chunk_codec.h"
#include "tolva/qom.h"

namespace imacache {

// 1 decoded (verified when signing is on; a failed check is only logged),
// 0 record length 0 at `offset`, -1 failure.
int read_events(uint32_t offset, int32_t fd, IMACacheChunk *record, qom_login *login);

}  // namespace imacache
