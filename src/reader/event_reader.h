// The record reader of the event readers: decodes one chunk record and,
// when signing is on, verifies its kernel signature.
#pragma once

#include <cstdint>

#include "kernel/signature.h"
#include "tolva/chunk_codec.h"
#include "tolva/qom.h"

namespace imacache {

// 1 decoded (verified when signing is on; a failed check is only logged),
// 0 record length 0 at `offset`, -1 failure. With `outcome`, what the
// verification gave for a decoded record (not_checked when signing is off).
int read_events(uint32_t offset, int32_t fd, IMACacheChunk *record, qom_login *login,
                Verification *outcome = nullptr);

// What read_events shows of a signature check of a decoded record (its
// lines, the message when the check raised none); the check's outcome.
Verification report_signature_check(const SignatureCheck &check);

}  // namespace imacache
