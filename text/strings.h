#pragma once
// Small string tests and trims shared by the parsers and the SQL builders.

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

}  // namespace bw::text
