/*
 * Produces the double-quoted, backslash-escaped form of a string. AppendQuoted decodes one code
 * point at a time with DecodeRune and turns each undecodable byte into \xHH. Each code point is
 * then kept as its bytes, given a short escape, or written as a hex escape sized to its value;
 * printable decides what is kept.
 */
#include "text/quote.h"

#include <cstdint>

#include "text/utf8.h"

namespace bw::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Code points that print as themselves. Beyond ASCII this is a coarse notion of
// "graphic": C1 controls, the soft hyphen, line/paragraph separators, the
// byte-order mark, surrogates and non-characters are escaped, the rest kept.
bool printable(uint32_t r) {
  // In ASCII only 0x20 to 0x7E are kept; 0x80 to 0x9F are the C1 controls.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202F && r != 0x202F) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  // This catches the last two code points of every plane, such as U+FFFE and U+FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = DecodeRune(s.substr(i));
    // Only a one-byte error marks an invalid byte. A wider result with the same code was decoded
    // from the text itself.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r) && (!ascii_only || r < 0x80)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, true);
  return out;
}

}  // namespace bw::text
