// The chunk codec's decoder: whatever it accepts it must own completely and
// encode back to exactly the same bytes (it takes only what the encoder
// writes).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_env.h"
#include "tolva/chunk_codec.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  IMACacheChunk record{};
  if (tidl_IMACacheChunk_decode_ext(&record, data, size, nullptr, nullptr, 0) != TIDL_OK) return 0;

  const int length = tidl_IMACacheChunk_encode_ext(&record, nullptr, 0, nullptr, nullptr, 0);
  std::vector<uint8_t> encoded(length > 0 ? static_cast<size_t>(length) : 0);
  const int written = tidl_IMACacheChunk_encode_ext(&record, encoded.data(), encoded.size(), nullptr, nullptr, 0);
  if (length < 0 || written != length || encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) {
    std::fprintf(stderr, "decoded record does not encode back to its input\n");
    std::abort();
  }
  if (tidl_IMACacheChunk_free_ext(&record, nullptr, 0, nullptr) != TIDL_OK) std::abort();
  return 0;
}
