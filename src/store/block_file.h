// Whole-block operations shared by the append, start-up and the readers:
// opening (and creating) a block file, rewriting its header and digest, and
// closing a full block.
//
// None of these may be called with the meta lock held: they take it for
// their own field accesses, and open_cache_block may run validate_all_blocks,
// which holds the meta write lock for its whole walk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "store/block_format.h"
#include "store/pending_append.h"

namespace imacache {

// An open descriptor of block `block` positioned at 0, or -1.
// `open_flags`: O_RDWR for the append, O_RDONLY for readers and start-up.
// `create` nonzero lets a missing block be created (reserved, zero-filled,
// empty header); a creation that fails leaves no file and no count behind.
// An existing block is checked (header read, digest) first; one that fails
// the check starts validate_all_blocks and yields -1, never a descriptor.
// The current write block is checked only by the holder of the cache write
// lock (elsewhere an append may be between its record and its digest).
// -1 also while cache_dir is empty.
int open_cache_block(int block, int open_flags, int create);

// open_cache_block(block, O_RDWR, 1) for an append of `append`: the same
// result and effects; when the block's check passes and its header after
// the append is known, `pending` holds the digest the block will have,
// computed over the same reading of its used part.
int open_cache_block_for_append(int block, const PendingAppend &append, std::optional<PendingDigest> &pending);

// Writes `header` at offset 0, then recomputes the block digest from the
// file and writes it (also into header->block_hash). Failures are logged;
// the caller's operation goes on.
void update_cache_block_hdr(int fd, block_header *header, int block);

// The same, taking the digest from `pending` instead of reading the file
// when `header` is the header it was computed with (and the file, by the
// caller's word, holds the used part and record it was computed over).
void update_cache_block_hdr(int fd, block_header *header, int block, const PendingDigest *pending);

// Writes `header` with the digest it gives the file (records read through
// a second opening) at offset 0 in one write, so that a reader sees the
// old header or the new one with its digest, never one without the other.
// Failures are logged; a digest that cannot be computed leaves the old one
// in the header written, a partial write is zeroed as above. True only
// when the digest was computed and the whole header reads back as written.
// `beside`, when given, runs on the caller's thread while a second thread
// computes the digest (before the digest when there is none); it must not
// change `header` or the file's bytes up to used_size.
bool write_block_header_whole(int fd, block_header *header, int block, const std::function<void()> &beside = {});

// Closes full block `block`: truncates it to used_size, sets end_time,
// rewrites header and digest in one write and reads the header back; only
// a block whose close is confirmed on disk is sealed immutable, then
// cur_write_block advances (never past 199) and cache_size is recounted:
// until the advance, readers of other processes take it for the current
// write block and leave its digest unchecked. Last, it asks the kernel to
// free the 100 kernel blocks it holds. A block whose end_time is already
// set was closed before: one still current is one whose closer stopped
// before the advance (or, the last block, before its free request while
// the kernel still holds its first kernel block), and the close goes on
// from there. `fd` stays open (read-only is enough for a resumed close).
void block_end(uint8_t block, int fd, block_header *header);

// Asks the kernel again to free what the last completed block holds when a
// close stopped between its advance and its free request: at most one
// request a call, under the rule of kernel_free.h. The caller holds the
// cache write lock.
void free_kernel_blocks_left_behind();

}  // namespace imacache
