/*
 * Keeps, per thread, the verification outcome of the last chunk handed back; it is reset to
 * not_checked when the read is done.
 */
#include "reader/read_verification.h"

#include "imacache/reader.h"

namespace imacache {
namespace {

thread_local Verification t_handed_back = Verification::not_checked;

}  // namespace

void note_handed_back(Verification outcome) { t_handed_back = outcome; }

void forget_handed_back() { t_handed_back = Verification::not_checked; }

}  // namespace imacache

extern "C" int32_t at_ima_cache_read_verification(void) {
  return static_cast<int32_t>(imacache::t_handed_back);
}
