#pragma once
// Helpers for the tests of what reads SQL texts byte by byte.

#include <string>
#include <string_view>

namespace bw::core::sqltext {

// A text as a failure message shows it: printable ASCII as it is, every
// other byte as \xHH, so that the bytes a reading hangs on can be seen.
inline std::string ShownBytes(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace bw::core::sqltext
