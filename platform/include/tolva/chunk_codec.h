/* The chunk codec: turns an IMACacheChunk record into the bytes stored in a
 * cache block file and back. The encoding is a protobuf message whose field
 * numbers and types are fixed in ima_cache_chunk.proto; it never changes.
 *
 * Memory: a decoded record owns `block_data.data` and `dup_name_list`,
 * obtained from the allocator handed to the decode; the caller releases
 * them with tidl_IMACacheChunk_free_ext and the matching release function.
 * Records built by the caller for an encode are only read. */
#ifndef TOLVA_CHUNK_CODEC_H
#define TOLVA_CHUNK_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "tolva/platform_export.h"

/* `present` carries presence flags for its owner: bit 0 start_event, bit 1
 * caller_value, bit 2 dup_name_count, the other bits unassigned. The codec
 * stores the byte as it stands and always encodes every field, so a record
 * round-trips whatever its flags say. */
typedef struct IMACacheChunk {
  int64_t start_event;
  uint64_t caller_value;
  uint32_t dup_name_count;
  struct {
    uint64_t len;
    uint8_t *data; /* may be null when len is 0 */
  } block_data;
  uint8_t present;
  uint64_t dup_name_list_count;
  uint32_t *dup_name_list; /* items counted by dup_name_list_count */
} IMACacheChunk;

/* The memory functions handed to the codec, malloc and free or a pair that
 * behaves like them. */
typedef void *(*tidl_alloc_fn)(size_t size);
typedef void (*tidl_free_fn)(void *ptr);

/* Results of decode and free. */
#define TIDL_OK 0
#define TIDL_E_INVALID 1   /* a null or inconsistent argument */
#define TIDL_E_MALFORMED 2 /* the bytes are not an encoded record */
#define TIDL_E_NO_MEMORY 3 /* the allocator failed */

/* Largest encoding the codec produces or accepts. */
#define TIDL_MAX_ENCODED_SIZE 0x7FFFFFFF

TOLVA_BEGIN_DECLS

/* Encodes `record` into `buffer` of `capacity` bytes and returns the length
 * of the encoding. When that length exceeds `capacity`, nothing is written
 * and the length is returned all the same: the caller provides that many
 * bytes and encodes again (a null `buffer` with capacity 0 asks for the
 * length only). Returns -1, writing nothing, when the record cannot be
 * encoded: a null record, a nonzero length without data, an encoding above
 * TIDL_MAX_ENCODED_SIZE, or nonzero `flags`. The encoder allocates nothing;
 * `alloc` and `release` are never called and may be null. */
TOLVA_EXPORT int tidl_IMACacheChunk_encode_ext(const IMACacheChunk *record, void *buffer, size_t capacity,
                                               tidl_alloc_fn alloc, tidl_free_fn release, uint32_t flags);

/* Decodes `length` bytes at `buffer` into `record`, whose previous contents
 * are overwritten without being released. `alloc` (null: malloc) provides
 * the record's storage and `release` (null: free, allowed only with malloc)
 * returns scratch memory and undoes a failed decode. `flags` must be 0.
 * Returns TIDL_OK, or another TIDL_ result with `record` untouched and
 * nothing left allocated. Only what the encoder writes is accepted: every
 * field present once in its shortest form, nothing unknown, nothing after
 * the record. */
TOLVA_EXPORT int tidl_IMACacheChunk_decode_ext(IMACacheChunk *record, const void *buffer, size_t length,
                                               tidl_alloc_fn alloc, tidl_free_fn release, uint32_t flags);

/* Releases what a decode stored in `record` with `release` (null: free)
 * and leaves the record's data pointers null and their counts 0, so a
 * second call does nothing. `flags` must be 0 and `reserved` null.
 * Returns TIDL_OK or TIDL_E_INVALID. */
TOLVA_EXPORT int tidl_IMACacheChunk_free_ext(IMACacheChunk *record, tidl_free_fn release, uint32_t flags,
                                             void *reserved);

TOLVA_END_DECLS

#endif
