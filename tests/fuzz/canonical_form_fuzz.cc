// The canonical-form check, differential against protobuf-c: it accepts
// exactly the inputs that unpack without an unknown field and pack back to
// themselves, byte for byte. An input is a kernel block file.
#include <cstdio>
#include <cstdlib>

#include "fuzz_env.h"
#include "kernel/canonical_form.h"
#include "support/kernel_blocks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const bool accepted = imacache::is_canonical_signed_block(bytes);
  const bool packs_back = imatest::packs_back_exactly(bytes);
  if (accepted != packs_back) {
    std::fprintf(stderr, "the check %s bytes that protobuf-c %s\n", accepted ? "accepts" : "refuses",
                 packs_back ? "packs back exactly" : "does not pack back exactly");
    std::abort();
  }
  return 0;
}
