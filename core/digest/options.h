#pragma once
// Process-wide settings that change every digest: the maximum digest length,
// the default tag delimiters and the column regular expressions.
//
// They are written during start-up configuration, before any digest is made,
// and only read afterwards; reads and writes are nevertheless atomic, so a
// late write is seen whole by digests that start after it.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace re2 {
class RE2;
}

namespace bw::core::digest {

// The scanner's maximum digest length until configuration sets one, and the
// value that configuration uses for anything outside 0..this.
inline constexpr std::int64_t kMaxDigestLengthCeiling = 2147483583;
// The default of the `max-digest-length` option.
inline constexpr std::int64_t kMaxDigestLengthOptionDefault = 2048;
// The default of the `tag-delimiters` option: name=value pairs separated by blanks.
inline constexpr std::string_view kDefaultTagDelimiters = "= ";

// Sets the maximum digest length; values outside 0..kMaxDigestLengthCeiling
// (such as -1) become kMaxDigestLengthCeiling. 0 empties every digest.
void SetMaxDigestLength(std::int64_t n);
std::int64_t MaxDigestLength();

// The value type of the `tag-delimiters` option: two bytes, the name-value
// delimiter and then the tag delimiter.
class delimitersFlag {
 public:
  delimitersFlag() = default;

  // More than 2 bytes fails with "too many delimiters provided" and keeps the
  // old value; shorter values are padded on the right with blanks.
  Status Set(std::string_view value);
  std::string String() const;

  char NameValue() const { return static_cast<char>(packed_.load() >> 8); }
  char Tag() const { return static_cast<char>(packed_.load() & 0xff); }

 private:
  static constexpr std::uint16_t pack(char nv, char td) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(nv) << 8) | static_cast<unsigned char>(td));
  }
  std::atomic<std::uint16_t> packed_{pack(kDefaultTagDelimiters[0], kDefaultTagDelimiters[1])};
};

// The process-wide value of the `tag-delimiters` option; digests that are
// given no delimiters of their own use it.
delimitersFlag& TagDelimiters();

// Sets the column regular expression of each verb ("insert", "select",
// "update"; all three when none is given), in order. An empty expression
// clears the verb's expression. Another verb fails with "unsupported verb: "
// and the verb, leaving the verbs before it set; an expression that does not
// compile clears that verb's expression and fails with the compiler's error.
Status SetColumnStripRegexp(std::string_view expression, std::initializer_list<std::string_view> verbs = {});

// The compiled expressions, or null when unset. A returned expression stays
// valid for the life of the process.
const re2::RE2* SelectColumnRegexp();
const re2::RE2* UpdateColumnRegexp();
const re2::RE2* InsertColumnRegexp();

}  // namespace bw::core::digest
