#pragma once
// Helpers for the digest tests.

#include <string>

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

// Restores the default tag delimiters after a test.
class ScopedDelimiters {
 public:
  ~ScopedDelimiters() { (void)TagDelimiters().Set(kDefaultTagDelimiters); }
};

}  // namespace bw::core::digest::testing
