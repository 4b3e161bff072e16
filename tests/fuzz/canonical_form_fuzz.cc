// The canonical-form check, differential against protobuf-c: it accepts
// exactly the inputs that unpack without an unknown field and pack back to
// themselves, byte for byte; and for those, the parts its view takes from
// the bytes are what unpacking and packing give (the signature, the inner
// block's packing, its number). The chain digest taken from the bytes is
// the one of unpacking and packing again. An input is a kernel block file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fuzz_env.h"
#include "kernel/canonical_form.h"
#include "store/chain_digest.h"
#include "support/kernel_blocks.h"

namespace {

// Prints the reason and aborts, so libFuzzer records the input as a crash.
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Runs only on bytes both the check and protobuf-c accept, comparing each part of the view with
// the unpacked message.
void check_view(std::span<const uint8_t> bytes) {
  const std::optional<imacache::CanonicalView> view = imacache::canonical_signed_block(bytes);
  if (!view) fail("the view refuses bytes the check accepts");
  const imatest::SignedBlock message = imatest::unpack_block(bytes);
  if (!message) fail("accepted bytes do not unpack");
  // An absent sign counts as empty, so the view must then give an empty signature as well.
  const std::span<const uint8_t> sign(message->sign.data, message->has_sign ? message->sign.len : 0);
  if (!std::equal(view->sign.begin(), view->sign.end(), sign.begin(), sign.end())) fail("the signature differs");
  if (view->has_block != (message->block != nullptr)) fail("the inner block's presence differs");
  if (message->block == nullptr) return;
  // The view's block bytes must equal protobuf-c's packing of the unpacked inner block, byte for
  // byte.
  const imatest::Bytes inner = imatest::pack_inner(*message->block);
  if (!std::equal(view->block.begin(), view->block.end(), inner.begin(), inner.end())) {
    fail("the inner block's bytes are not its packing");
  }
  // An unset block_number gives nullopt, so a view reporting zero for a missing number fails here.
  const std::optional<int32_t> number =
      message->block->has_block_number ? std::optional<int32_t>(message->block->block_number) : std::nullopt;
  if (view->block_number != number) fail("the block number differs");
  const imatest::SignedBlock &m = message;
  if (view->hash.has_value() != static_cast<bool>(m->block->has_hash)) fail("the hash's presence differs");
  if (view->records != m->block->n_records) fail("the record count differs");
  // The view's flag list may differ in length from its record count, so the bound keeps both
  // indexings in range.
  for (size_t i = 0; i < std::min<size_t>(m->block->n_records, view->with_file_hash.size()); ++i) {
    if (view->with_file_hash[i] != static_cast<bool>(m->block->records[i]->has_file_hash)) fail("a file hash differs");
  }
  // Only record 0 counts: with no records, or without a seqno in record 0, the expected value is
  // nullopt.
  const std::optional<uint32_t> seqno = m->block->n_records > 0 && m->block->records[0]->has_seqno
                                            ? std::optional<uint32_t>(m->block->records[0]->seqno)
                                            : std::nullopt;
  if (view->first_seqno != seqno) fail("the first seqno differs");
  // Presence was matched above, so the bytes are compared only when both sides hold a hash.
  if (view->hash && !std::equal(view->hash->begin(), view->hash->end(), m->block->hash.data,
                                m->block->hash.data + m->block->hash.len)) {
    fail("the hash differs");
  }
}

// Runs on every input, accepted or not: the digest taken straight from the bytes must match the
// repacked one in status, digest and block number.
void check_chain_digest(std::span<const uint8_t> bytes) {
  IMACacheChunk chunk{};
  // The chunk points at the fuzz input itself, so the input must outlive both digest calls.
  chunk.block_data.data = const_cast<uint8_t *>(bytes.data());
  chunk.block_data.len = bytes.size();
  const imacache::ChainDigestResult fast = imacache::chain_digest(chunk);
  const imacache::ChainDigestResult slow = imacache::repacked_chain_digest(chunk);
  if (fast.status != slow.status || fast.digest != slow.digest || fast.block_number != slow.block_number) {
    fail("the chain digest differs from the one of packing again");
  }
}

}  // namespace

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
  if (accepted) {
    check_view(bytes);
  } else if (imacache::canonical_signed_block(bytes)) {
    fail("the view accepts bytes the check refuses");
  }
  check_chain_digest(bytes);
  return 0;
}
