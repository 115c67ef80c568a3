#pragma once
// Small string tests and trims shared by the parsers and the SQL builders.

#include <string>
#include <string_view>

namespace bw::text {

// Whether part occurs anywhere in s (an empty part always does).
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// s without the backquotes at either end, as a name quoted for SQL comes back
// from the server or a digest.
inline std::string_view TrimBackquotes(std::string_view s) {
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return s;
}

// ASCII case, for names on the wire, in server variables and in options:
// only 'A' to 'Z' change, every other byte (UTF-8 included) stays, whatever
// the process's locale.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with every ASCII capital made small.
inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Whether a and b are the same text but for ASCII case.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace bw::text
