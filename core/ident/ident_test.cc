/*
 * Checks that IDFromString and IDFromBytes agree and give the first 8 bytes of MD5 as a big-endian
 * number, and that MD5Sum returns all 16 bytes of a known digest.
 */
#include "core/ident/ident.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace bw::core::ident {
namespace {

TEST(Ident, IDsAreTheBigEndianHeadOfMD5) {
  struct Case {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"abc", 10376663631224000432ULL},  // 900150983cd24fb0...
      {"", 0xd41d8cd98f00b204ULL},
      {std::string("a\0b", 3), 0x70350f6027bce371ULL},  // embedded NUL is hashed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDFromString(c.in), c.want) << c.in;
    EXPECT_EQ(IDFromBytes(c.in), c.want) << c.in;
  }
}

TEST(Ident, MD5SumIsTheFullDigest) {
  const auto sum = MD5Sum("The quick brown fox jumps over the lazy dog");
  const unsigned char want[16] = {0x9e, 0x10, 0x7d, 0x9d, 0x37, 0x2b, 0xb6, 0x82,
                                  0x6b, 0xd8, 0x1d, 0x35, 0x42, 0xa4, 0x19, 0xd6};
  EXPECT_TRUE(std::equal(sum.begin(), sum.end(), want));
}

}  // namespace
}  // namespace bw::core::ident
