#pragma once
// Minimal UTF-8 decoding and repair.

#include <cstdint>
#include <string>
#include <string_view>

namespace bw::text {

inline constexpr uint32_t kRuneError = 0xFFFD;

struct Rune {
  uint32_t code;
  size_t width;  // bytes consumed; 1 with kRuneError for an invalid byte
};

// Decodes the first code point of s (s must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid and consume one byte.
Rune DecodeRune(std::string_view s);

bool ValidUTF8(std::string_view s);

// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace bw::text
