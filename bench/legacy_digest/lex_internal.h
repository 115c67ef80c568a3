#pragma once
// Byte classes and the small scanning functions of the digest scanner. They
// work on bytes, never on decoded characters, and only read their input.
// Internal to core/digest; exposed in a header for the scanner's files and
// tests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace bw::bench::legacy_digest {

using Pos = std::int64_t;

// Blank: any byte up to 0x20, and 0xA0 (even inside a multi-byte character).
constexpr bool isBlank(unsigned char c) { return c <= 0x20 || c == 0xA0; }
constexpr bool isLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isWordByte(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_'; }
constexpr bool isHexLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'f'; }
constexpr bool isHexDigit(unsigned char c) { return isDigit(c) || isHexLetter(c); }
constexpr bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isSign(unsigned char c) { return c == '-' || c == '+'; }

inline unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

inline std::size_t skipWhitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(at(s, i))) ++i;
  return i;
}

inline std::size_t skipNonwhitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !isBlank(at(s, i))) ++i;
  return i;
}

inline std::size_t skipAlphanumeric(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (isLetter(at(s, i)) || isDigit(at(s, i)))) ++i;
  return i;
}

inline std::size_t skipWord(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isWordByte(at(s, i))) ++i;
  return i;
}

inline std::size_t skipDigitLiteral(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isDigit(at(s, i))) ++i;
  return i;
}

inline std::size_t skipHexLiteral(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isHexDigit(at(s, i))) ++i;
  return i;
}

// Trailing bytes that are hex digits or '?'.
inline std::size_t skipHexLiteralSuffix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    unsigned char c = at(s, s.size() - 1 - n);
    if (!isHexDigit(c) && c != '?') break;
    ++n;
  }
  return n;
}

// True when s starts with a run of hex letters that is ended by a digit.
inline bool hexLookahead(std::string_view s) {
  if (s.empty() || !isHexLetter(at(s, 0))) return false;
  std::size_t i = 1;
  while (i < s.size() && isHexLetter(at(s, i))) ++i;
  return i < s.size() && isDigit(at(s, i));
}

// (leading hex-digit count, false), or (36, true) for a UUID
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx at the start of s.
inline std::pair<std::size_t, bool> skipHexOrUuidLiteral(std::string_view s) {
  std::size_t n = skipHexLiteral(s);
  if (n != 8 || s.size() < 36) return {n, false};
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return {n, false};
  if (skipHexLiteral(s.substr(9)) != 4 || skipHexLiteral(s.substr(14)) != 4 || skipHexLiteral(s.substr(19)) != 4 ||
      skipHexLiteral(s.substr(24)) != 12) {
    return {n, false};
  }
  return {36, true};
}

// A byte that ends a folded tuple list when met outside the tuples.
constexpr bool isValueTerminator(unsigned char c) {
  if (isWordByte(c)) return true;
  switch (c) {
    case '=': case '>': case '<': case '`': case '#': case '"':
    case '+': case '-': case '*': case '/': case '%': case ';':
      return true;
    default:
      return false;
  }
}

// Length of the number literal at the start of s, or 0 when none starts
// there. written is the digest written so far: a '.' right after a word or a
// '?' is a qualified name ("t.5"), not a number.
inline std::size_t skipNumberLiteral(std::string_view s, std::string_view written) {
  std::size_t i = 0, n = s.size();
  // Most numbers are digits followed by neither '.' nor a word byte: the
  // rules below give their length.
  if (n > 0 && isDigit(at(s, 0))) {
    std::size_t j = 1;
    while (j < n && isDigit(at(s, j))) ++j;
    if (j == n || (s[j] != '.' && !isWordByte(at(s, j)))) return j;
  }
  if (i < n && isSign(at(s, i))) ++i;
  if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'b')) {
    i += 2;
    while (i < n && isHexDigit(at(s, i))) ++i;
    if (i < n && isWordByte(at(s, i))) return 0;
    return i;
  }
  std::size_t digitsBefore = 0;
  while (i < n && isDigit(at(s, i))) ++i, ++digitsBefore;
  std::size_t digitsAfter = 0;
  if (i < n && s[i] == '.') {
    if (i == 0 && !written.empty()) {
      unsigned char last = at(written, written.size() - 1);
      if (last == '?' || isWordByte(last)) return 0;
    }
    ++i;
    while (i < n && isDigit(at(s, i))) ++i, ++digitsAfter;
  }
  if (digitsBefore + digitsAfter == 0) return 0;
  if (i == n) return i;
  if (s[i] == 'e' || s[i] == 'E') {
    ++i;
    if (i < n && isSign(at(s, i))) ++i;
    while (i < n && isDigit(at(s, i))) ++i;
    if (i < n && isWordByte(at(s, i))) return 0;
    return i;
  }
  if (isWordByte(at(s, i))) return 0;
  return i;
}

inline constexpr int kNoQuote = -1;

// Length of the quoted literal that starts at s[0] with the quote byte quote.
// Literals separated only by blanks merge into one; with an alternate quote a
// literal in that quote merges too (and the two swap roles). A quote preceded
// by an odd run of backslashes is escaped; with doubling, '' inside a
// single-quoted literal is escaped. Unterminated literals run to the end.
inline std::size_t skipStringliteral(std::string_view s, unsigned char quote, int alternate, bool doubling) {
  const std::size_t n = s.size();
  int q = quote;
  int alt = alternate;
  std::size_t j = 1;
  while (n > 0 && j < n - 1) {
    const void* hit = std::memchr(s.data() + j, q, n - j);
    if (hit == nullptr) return n;
    std::size_t k = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (doubling && q == '\'' && k + 1 < n && at(s, k + 1) == q) {
      j = k + 2;
      continue;
    }
    if (s[k - 1] == '\\') {
      std::size_t bs = 0;
      while (bs < k && s[k - 1 - bs] == '\\') ++bs;
      if (bs % 2 == 1) {
        j = k + 1;
        continue;
      }
    }
    std::size_t p = k + skipWhitespace(s.substr(k + 1));
    if (p >= n - 1) return k + 1;
    if (at(s, p + 1) == q) {
      j = p + 2;
      continue;
    }
    if (alt != kNoQuote && at(s, p + 1) == alt) {
      std::swap(q, alt);
      j = p + 2;
      continue;
    }
    return k + 1;
  }
  return n;
}

inline bool equalFold(std::string_view a, std::string_view lowerWord) {
  if (a.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char c = at(a, i);
    if (c >= 'A' && c <= 'Z') c |= 0x20;
    if (c != at(lowerWord, i)) return false;
  }
  return true;
}

inline bool endsWith(const char* buf, Pos w, std::string_view suffix) {
  Pos n = static_cast<Pos>(suffix.size());
  return w >= n && std::memcmp(buf + w - n, suffix.data(), suffix.size()) == 0;
}

}  // namespace bw::bench::legacy_digest
