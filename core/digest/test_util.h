#pragma once
// Helpers for the digest tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest/digest.h"
#include "core/digest/options.h"

namespace bw::core::digest::testing {

// Sets the maximum digest length for one test and restores the default after.
class ScopedMaxLength {
 public:
  explicit ScopedMaxLength(std::int64_t n) { SetMaxDigestLength(n); }
  ~ScopedMaxLength() { SetMaxDigestLength(kMaxDigestLengthCeiling); }
};

// Clears the column expressions after a test.
class ScopedColumnRegexps {
 public:
  ~ScopedColumnRegexps() { (void)SetColumnStripRegexp(""); }
};

// One text and the digest it must give.
struct DigestCase {
  std::string in;
  std::string want;
};

inline void ExpectDigests(const std::vector<DigestCase>& cases, SqlDigestFlags flags = kMysql) {
  for (const auto& c : cases) EXPECT_EQ(Digest(c.in, flags).Digest, c.want) << "input: " << c.in;
}

// Restores the default tag delimiters after a test.
class ScopedDelimiters {
 public:
  ~ScopedDelimiters() { (void)TagDelimiters().Set(kDefaultTagDelimiters); }
};

}  // namespace bw::core::digest::testing
