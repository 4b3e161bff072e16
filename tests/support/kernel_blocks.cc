/*
 * Wraps protobuf-c unpacking and packing of kernel signed blocks, and SHA-256 over them, for
 * tests. unpack_block returns an owner that frees the message through SignedBlockFree. pack_signed
 * and pack_inner size a buffer from the packed size and throw if packing writes a different count.
 * signed_digest hashes the repacked inner block, and packs_back_exactly combines unpacking, the
 * unknown-field scan and repacking.
 */
#include "support/kernel_blocks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace imatest {
namespace {

// protobuf-c keeps unknown fields on each message it unpacks, so the check visits every level: the
// outer message, the inner block, its creation_time and each record.
bool has_unknown_fields(const TolvaIma__ImaSignedBlock &message) {
  if (message.base.n_unknown_fields != 0) return true;
  const TolvaIma__ImaBlock *block = message.block;
  if (block == nullptr) return false;
  if (block->base.n_unknown_fields != 0) return true;
  if (block->creation_time != nullptr && block->creation_time->base.n_unknown_fields != 0) return true;
  for (size_t i = 0; i < block->n_records; ++i) {
    if (block->records[i]->base.n_unknown_fields != 0) return true;
  }
  return false;
}

}  // namespace

void SignedBlockFree::operator()(TolvaIma__ImaSignedBlock *block) const {
  tolva_ima__ima_signed_block__free_unpacked(block, nullptr);
}

Bytes read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SignedBlock unpack_block(std::span<const uint8_t> bytes) {
  return SignedBlock(tolva_ima__ima_signed_block__unpack(nullptr, bytes.size(), bytes.data()));
}

Bytes pack_signed(const TolvaIma__ImaSignedBlock &block) {
  Bytes out(tolva_ima__ima_signed_block__get_packed_size(&block));
  if (tolva_ima__ima_signed_block__pack(&block, out.data()) != out.size()) throw std::runtime_error("pack");
  return out;
}

Bytes pack_inner(const TolvaIma__ImaBlock &block) {
  Bytes out(tolva_ima__ima_block__get_packed_size(&block));
  if (tolva_ima__ima_block__pack(&block, out.data()) != out.size()) throw std::runtime_error("pack");
  return out;
}

Digest sha256(std::span<const uint8_t> bytes) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256");
  }
  return out;
}

Digest signed_digest(const TolvaIma__ImaSignedBlock &block) {
  if (block.block == nullptr) throw std::runtime_error("signed block without inner block");
  return sha256(pack_inner(*block.block));
}

bool packs_back_exactly(std::span<const uint8_t> bytes) {
  const SignedBlock message = unpack_block(bytes);
  if (!message || has_unknown_fields(*message)) return false;
  const Bytes packed = pack_signed(*message);
  // Both full ranges are compared, so a difference in length alone makes the answer false.
  return std::equal(packed.begin(), packed.end(), bytes.begin(), bytes.end());
}

}  // namespace imatest
