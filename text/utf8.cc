/*
 * Decodes UTF-8 one code point at a time. ValidUTF8 and ToValidUTF8 step through text by each
 * result's width and treat a one-byte kRuneError as an invalid byte.
 */
#include "text/utf8.h"

namespace bw::text {

// s must not be empty, because s[0] is read without a check.
Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes 0xC0 and 0xC1 fall through to the error, since they could only spell overlong
  // two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {((b0 & 0x1Fu) << 6) | static_cast<uint32_t>(c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {kRuneError, 1};
    uint32_t r = ((b0 & 0x0Fu) << 12) | (static_cast<uint32_t>(c1) << 6) | static_cast<uint32_t>(c2);
    // Overlong three-byte forms and surrogates are each rejected as a one-byte error.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {kRuneError, 1};
    uint32_t r = ((b0 & 0x07u) << 18) | (static_cast<uint32_t>(c1) << 12) |
                 (static_cast<uint32_t>(c2) << 6) | static_cast<uint32_t>(c3);
    // Lead bytes up to 0xF4 can still produce values above U+10FFFF, so the decoded value is
    // bounded here as well.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (r.width == 1 && r.code == kRuneError) return false;
    i += r.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (r.width == 1 && r.code == kRuneError) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace bw::text
