/* Encodes, decodes and frees a chunk record from C, as the cache does. */
#include <stdlib.h>
#include <string.h>

#include "tolva/chunk_codec.h"

/* Returns 1 only when the size query, an encode at exactly that size, the decode and the field
   checks all succeed. The list stays empty, so only the scalars and the three block bytes are
   compared. The buffer is released on each early return, and the decoded record is released with
   free after decoding with malloc. */
int codec_c_round_trip(void) {
  uint8_t block[3] = {1, 2, 3};
  IMACacheChunk record;
  IMACacheChunk decoded;
  uint8_t *buffer;
  int need;
  int ok;

  memset(&record, 0, sizeof record);
  record.start_event = 1001;
  record.block_data.len = sizeof block;
  record.block_data.data = block;
  record.present = 0xFF;

  need = tidl_IMACacheChunk_encode_ext(&record, NULL, 0, 0, 0, 0);
  if (need <= 0) return 0;
  buffer = malloc((size_t)need);
  if (buffer == NULL) return 0;
  if (tidl_IMACacheChunk_encode_ext(&record, buffer, (size_t)need, 0, 0, 0) != need) {
    free(buffer);
    return 0;
  }
  memset(&decoded, 0, sizeof decoded);
  ok = tidl_IMACacheChunk_decode_ext(&decoded, buffer, (size_t)need, malloc, 0, 0) == TIDL_OK &&
       decoded.start_event == 1001 && decoded.block_data.len == sizeof block &&
       memcmp(decoded.block_data.data, block, sizeof block) == 0 && decoded.present == 0xFF;
  free(buffer);
  tidl_IMACacheChunk_free_ext(&decoded, free, 0, 0);
  return ok;
}
