// Link seams: a test program defines a platform function itself, so the
// library's calls reach the test's definition, which forwards to the real
// one unless the test wants that call to fail.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <cstdio>

namespace imatest {

// The next definition of `name` after the test program's own.
template <typename Fn>
Fn *real_function(const char *name) {
  void *sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) {
    std::fprintf(stderr, "seam: no real %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn *>(sym);
}

}  // namespace imatest
