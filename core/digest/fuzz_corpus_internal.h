#pragma once
// Shared by the randomised test and the libFuzzer target: a fuzz input is
// turned into settings, flags and a text, digested with the scanner's
// invariant checks on, and the results are checked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest/digest.h"
#include "core/digest/options.h"
#include "core/digest/scanner_internal.h"

namespace bw::core::digest::fuzzing {

// Maximum digest lengths tried: the ceiling, 0, and limits that cut inside
// short statements.
inline constexpr std::int64_t kMaxLengths[] = {kMaxDigestLengthCeiling, 0, 1, 2, 5, 10, 17, 30, 64, 2048};

// Digests text with flags and delimiters under the given maximum and checks
// what a digest promises whatever the input: the scanner never writes past
// its read position (it traps when checks are on), the digest is never longer
// than the text, and the same text digests to the same result again.
// Returns an empty string, or a description of the first broken promise.
inline std::string CheckOne(const std::string& text, SqlDigestFlags flags, std::string_view delimiters) {
  DigestResult a = delimiters.empty() ? Digest(text, flags) : Digest(text, flags, {delimiters});
  if (a.Digest.size() > text.size()) return "digest longer than its text";
  if (MaxDigestLength() == 0 && !flags.Has(kNoLengthLimit) && !a.Digest.empty()) return "maximum 0 gave a digest";
  DigestResult b = delimiters.empty() ? Digest(text, flags) : Digest(text, flags, {delimiters});
  if (a.Digest != b.Digest || a.Verb != b.Verb || !(a.Tags == b.Tags) || a.Truncated != b.Truncated ||
      a.Comments != b.Comments) {
    return "two digests of one text differ";
  }
  if (a.Verb.size() > a.Digest.size()) return "verb longer than digest";
  return {};
}

}  // namespace bw::core::digest::fuzzing
