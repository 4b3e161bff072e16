// SHA-256 against the FIPS 180-4 examples and the NIST long-message vector,
// fed whole and in odd-sized pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tolva/zq.h"

// C-linkage helper that hashes a NUL-terminated string; UsableFromC expects it to return 1.
extern "C" int zq_c_sha256(const char *text, unsigned char digest[ZQ_SHA256_DIGEST_LENGTH]);

namespace {

using Digest = std::array<unsigned char, ZQ_SHA256_DIGEST_LENGTH>;

// Writes the high nibble, then the low one.
std::string hex(const Digest &d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : d) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

// Feeds `message` in pieces whose sizes cycle through `pieces` (all of it at
// once when empty).
Digest sha256(const std::string &message, const std::vector<size_t> &pieces = {}) {
  // An empty message never enters the loop, so only Init and Final run.
  zq_SHA256_CTX ctx{};
  Digest d{};
  EXPECT_EQ(zq_SHA256_Init(&ctx), 1);
  size_t at = 0;
  for (size_t i = 0; at < message.size(); ++i) {
    // Sizes cycle through pieces, and the last one is cut to what is left. For a 56-byte message
    // with {1,3,7,61}, the pieces are 1, 3 and 7 (11 bytes), then 45 instead of 61.
    const size_t n = pieces.empty() ? message.size() : std::min(pieces[i % pieces.size()], message.size() - at);
    EXPECT_EQ(zq_SHA256_Update(&ctx, message.data() + at, n), 1);
    at += n;
  }
  EXPECT_EQ(zq_SHA256_Final(d.data(), &ctx), 1);
  return d;
}

struct Vector {
  const char *name;
  std::string message;
  const char *digest;
};

const Vector kVectors[] = {
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"448 bits, two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectorsWholeAndInOddPieces) {
  for (const Vector &v : kVectors) {
    EXPECT_EQ(hex(sha256(v.message)), v.digest) << v.name;
    // The sizes sit around the 64-byte block, so Update calls end at many different offsets within
    // a block.
    EXPECT_EQ(hex(sha256(v.message, {1, 3, 7, 61, 64, 65, 127, 4093})), v.digest) << v.name << " in pieces";
  }
}

// The whole state lives in the caller's 112 bytes: a context copied to
// another place mid-stream carries on there.
TEST(Sha256, StateLivesInTheContextBytes) {
  zq_SHA256_CTX first{};
  ASSERT_EQ(zq_SHA256_Init(&first), 1);
  ASSERT_EQ(zq_SHA256_Update(&first, "abcdbcdecdefdefgefghfghighijhijk", 32), 1);
  zq_SHA256_CTX moved;
  // The original is overwritten after the copy, so the copy alone carries the state. 32 plus 24
  // bytes make up the 448-bit message.
  std::memcpy(&moved, &first, sizeof moved);
  std::memset(&first, 0xA5, sizeof first);
  ASSERT_EQ(zq_SHA256_Update(&moved, "ijkljklmklmnlmnomnopnopq", 24), 1);
  Digest d{};
  ASSERT_EQ(zq_SHA256_Final(d.data(), &moved), 1);
  EXPECT_EQ(hex(d), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, InitStartsOverAndFinalClearsTheContext) {
  zq_SHA256_CTX ctx;
  // Init must overwrite every byte of the garbage fill.
  std::memset(&ctx, 0x5A, sizeof ctx);
  ASSERT_EQ(zq_SHA256_Init(&ctx), 1);
  ASSERT_EQ(zq_SHA256_Update(&ctx, "abc", 3), 1);
  Digest d{};
  ASSERT_EQ(zq_SHA256_Final(d.data(), &ctx), 1);
  EXPECT_EQ(hex(d), kVectors[0].digest);
  const zq_SHA256_CTX zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(Sha256, BadArgumentsReturnZero) {
  zq_SHA256_CTX ctx{};
  Digest d{};
  EXPECT_EQ(zq_SHA256_Init(nullptr), 0);
  ASSERT_EQ(zq_SHA256_Init(&ctx), 1);
  EXPECT_EQ(zq_SHA256_Update(nullptr, "a", 1), 0);
  // Null data fails when the length is nonzero but succeeds at zero. The final digest is the empty
  // message's, so the failed calls added nothing.
  EXPECT_EQ(zq_SHA256_Update(&ctx, nullptr, 1), 0);
  EXPECT_EQ(zq_SHA256_Update(&ctx, nullptr, 0), 1) << "nothing to add";
  EXPECT_EQ(zq_SHA256_Final(nullptr, &ctx), 0);
  EXPECT_EQ(zq_SHA256_Final(d.data(), nullptr), 0);
  ASSERT_EQ(zq_SHA256_Final(d.data(), &ctx), 1);
  EXPECT_EQ(hex(d), kVectors[1].digest) << "the failed calls added nothing";
}

TEST(Sha256, UsableFromC) {
  Digest d{};
  ASSERT_EQ(zq_c_sha256("abc", d.data()), 1);
  EXPECT_EQ(hex(d), kVectors[0].digest);
}

}  // namespace
