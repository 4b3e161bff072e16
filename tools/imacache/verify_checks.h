// What `imacache verify` checks, on a read-only copy of the meta block and
// the block files, repairing nothing: each block's state and digest and
// what start-up validation would do about it, then every chunk record in
// order: that it reads, lies in its place, leaves no hole in the events,
// carries its own block number, is a kernel block in canonical form, links
// to the next by the hash chain and, when the kernel signs, that its
// signature verifies.
#pragma once

#include <optional>

#include "imacache/meta.h"
#include "progress.h"
#include "verify_findings.h"

namespace imacli {

class SignatureChecker;

// `signatures` is null when the kernel does not sign.
VerifyReport verify_cache(const ima_cache_meta &meta, SignatureChecker *signatures);

}  // namespace imacli
