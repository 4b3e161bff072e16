// Start-up's signature check of the cache: the first chunk of every cache
// block, verified with a fresh login to the security chip. Runs in a later
// process that holds the cache write lock.
#pragma once

namespace imacache {

void validate_chunk_signature_on_startup();

}  // namespace imacache
