/*
 * A function-local static keeps one access() test for the process's life.
 */
#include "cache/thinzq_marker.h"

#include <unistd.h>

namespace imacache {

bool thinzq_marker_present() {
  static const bool present = access(kThinzqMarker, F_OK) == 0;
  return present;
}

}  // namespace imacache
