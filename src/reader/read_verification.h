// What the calling thread's reader last said of the chunk it handed back
// (at_ima_cache_read_verification): per thread, since each agent thread
// reads with its own cursor.
#pragma once

#include "kernel/signature.h"

namespace imacache {

// A chunk was handed back with `outcome`.
void note_handed_back(Verification outcome);

// No chunk handed back since: the read is done.
void forget_handed_back();

}  // namespace imacache
