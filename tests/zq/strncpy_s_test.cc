// strncpy_s: C11 Annex K results, always a terminator, never a byte written
// past the destination's size.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "tolva/zq.h"

extern "C" int zq_c_copy(char *dest, rsize_t destsz, const char *src, rsize_t count);

namespace {

constexpr char kUntouched = 'X';

struct Case {
  const char *name;
  rsize_t destsz;
  const char *src;
  rsize_t count;
  bool ok;
  const char *expect;  // dest afterwards; nullptr: not written at all
};

const Case kCases[] = {
    {"short string", 8, "Init", 7, true, "Init"},
    {"buffer size and a limit of one less", 64, "Init", 63, true, "Init"},
    {"exactly fills the buffer", 5, "abcd", 4, true, "abcd"},
    {"count smaller than the buffer cuts the source", 8, "abcdefghij", 3, true, "abc"},
    {"count above the buffer, source fits", 4, "abc", 100, true, "abc"},
    {"count equal to the buffer, source fits", 4, "abc", 4, true, "abc"},
    {"count 0 copies nothing", 4, "ab", 0, true, ""},
    {"empty source", 4, "", 3, true, ""},
    {"source as long as the buffer", 4, "abcd", 4, false, ""},
    {"source longer than the buffer", 4, "abcdefgh", 10, false, ""},
    {"one-byte buffer takes only the terminator", 1, "", 1, true, ""},
    {"one-byte buffer, one character", 1, "a", 1, false, ""},
    {"null source", 4, nullptr, 3, false, ""},
    {"count above RSIZE_MAX", 4, "ab", RSIZE_MAX + 1, false, ""},
    {"destination size 0", 0, "ab", 1, false, nullptr},
    {"destination size above RSIZE_MAX", RSIZE_MAX + 1, "ab", 1, false, nullptr},
};

TEST(StrncpyS, CasesTable) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<char, 80> buffer;
    buffer.fill(kUntouched);
    const errno_t err = strncpy_s(buffer.data(), c.destsz, c.src, c.count);
    EXPECT_EQ(err == 0, c.ok) << "result " << err;
    // Bytes beyond the destination and beyond the terminator stay as they were.
    size_t written = 0;
    if (c.expect != nullptr) {
      written = std::strlen(c.expect) + 1;
      EXPECT_EQ(std::string(buffer.data(), written - 1), c.expect);
      EXPECT_EQ(buffer[written - 1], '\0');
    }
    for (size_t i = written; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kUntouched) << "byte " << i;
  }
}

TEST(StrncpyS, NullDestinationIsRefused) { EXPECT_NE(strncpy_s(nullptr, 4, "ab", 2), 0); }

// With a count below the buffer size, the source need not be terminated:
// nothing past `count` characters is read.
TEST(StrncpyS, UnterminatedSourceReadOnlyUpToCount) {
  const std::array<char, 3> src{'a', 'b', 'c'};
  char dest[8];
  EXPECT_EQ(strncpy_s(dest, sizeof dest, src.data(), src.size()), 0);
  EXPECT_STREQ(dest, "abc");
}

TEST(StrncpyS, OverlappingCopyIsRefused) {
  char buffer[16] = "abcdef";
  EXPECT_NE(strncpy_s(buffer + 2, 8, buffer, 3), 0);
  EXPECT_EQ(buffer[2], '\0');
  char other[16] = "abcdef";
  EXPECT_NE(strncpy_s(other, 8, other + 1, 5), 0);
  EXPECT_EQ(other[0], '\0');
  // Neighbouring but separate ranges are fine.
  char apart[16] = "abc";
  EXPECT_EQ(strncpy_s(apart + 4, 4, apart, 3), 0);
  EXPECT_STREQ(apart + 4, "abc");
}

TEST(StrncpyS, UsableFromC) {
  char dest[4];
  EXPECT_EQ(zq_c_copy(dest, sizeof dest, "abc", 3), 0);
  EXPECT_STREQ(dest, "abc");
  EXPECT_NE(zq_c_copy(dest, sizeof dest, "abcd", 4), 0);
  EXPECT_STREQ(dest, "");
}

}  // namespace
