// Stands in for the cache's chunk chain walk, which verification runs on a
// block it cannot read back; counts the runs.
#include "store/validation.h"
#include "validation_seam.h"

namespace {
int g_walks = 0;
}

namespace kerneltest {
int chain_walks() { return g_walks; }
}  // namespace kerneltest

namespace imacache {

int validate_all_chunks() {
  ++g_walks;
  return 0;
}

}  // namespace imacache
