/*
 * Computes the SHA-256 that a kernel block's successor carries for the signed block in a chunk's
 * block_data. chain_digest hashes bytes already in the kernel's own form as they stand; anything
 * else goes to repacked_chain_digest, which unpacks the message, packs it into a fresh buffer and
 * hashes that. Both paths release what they allocate through the two deleters, on every return.
 */
#include "store/chain_digest.h"

#include <cstdlib>
#include <memory>
#include <span>

#include "kernel/canonical_form.h"
#include "tolva/zq.h"
#include "tolva_ima.pb-c.h"

namespace imacache {
namespace {

struct SignedBlockRelease {
  void operator()(TolvaIma__ImaSignedBlock *block) const { tolva_ima__ima_signed_block__free_unpacked(block, nullptr); }
};

struct FreeRelease {
  void operator()(uint8_t *p) const { std::free(p); }
};

}  // namespace

ChainDigestResult chain_digest(const IMACacheChunk &chunk) {
  ChainDigestResult result{ChainDigestStatus::not_unpacked, {}, std::nullopt};
  // Empty or absent block_data is reported as not_unpacked, with nothing hashed.
  if (chunk.block_data.len == 0 || chunk.block_data.data == nullptr) return result;
  const std::span<const uint8_t> bytes(chunk.block_data.data, chunk.block_data.len);
  // Bytes in the kernel's own form are what packing them again gives.
  if (const std::optional<CanonicalView> view = canonical_signed_block(bytes)) {
    zq_SHA256_CTX context{};
    zq_SHA256_Init(&context);
    zq_SHA256_Update(&context, bytes.data(), bytes.size());
    zq_SHA256_Final(result.digest.data(), &context);
    result.status = ChainDigestStatus::computed;
    result.block_number = view->block_number;
    return result;
  }
  return repacked_chain_digest(chunk);
}

ChainDigestResult repacked_chain_digest(const IMACacheChunk &chunk) {
  ChainDigestResult result{ChainDigestStatus::not_unpacked, {}, std::nullopt};
  if (chunk.block_data.len == 0 || chunk.block_data.data == nullptr) return result;
  const std::unique_ptr<TolvaIma__ImaSignedBlock, SignedBlockRelease> message(
      tolva_ima__ima_signed_block__unpack(nullptr, chunk.block_data.len, chunk.block_data.data));
  // Bytes that do not unpack as a signed block also stay not_unpacked.
  if (message == nullptr) return result;

  const size_t size = tolva_ima__ima_signed_block__get_packed_size(message.get());
  // calloc(0) may give null: ask for at least one byte.
  const std::unique_ptr<uint8_t, FreeRelease> packed(static_cast<uint8_t *>(std::calloc(size > 0 ? size : 1, 1)));
  if (packed == nullptr) {
    result.status = ChainDigestStatus::no_memory;
    return result;
  }
  // A pack that writes other than the size it reported is refused as not_packed, and nothing is
  // hashed.
  if (tolva_ima__ima_signed_block__pack(message.get(), packed.get()) != size) {
    result.status = ChainDigestStatus::not_packed;
    return result;
  }
  zq_SHA256_CTX context{};
  zq_SHA256_Init(&context);
  zq_SHA256_Update(&context, packed.get(), size);
  zq_SHA256_Final(result.digest.data(), &context);
  result.status = ChainDigestStatus::computed;
  // The block number is reported only when the inner block exists and carries that field.
  if (message->block != nullptr && message->block->has_block_number) result.block_number = message->block->block_number;
  return result;
}

}  // namespace imacache
