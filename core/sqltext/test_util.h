#pragma once
// Helpers for the tests (and the fuzz target) of what reads SQL texts byte
// by byte.

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"
#include "core/sqltext/secrets_internal.h"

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

// Whether some place of the text is read both ways ("--?", a '?' or a byte
// that may lead a two-byte character before '\\' or '`').
inline bool ReadBothWays(std::string_view text) {
  if (text.find("--?") != std::string_view::npos) return true;
  for (std::size_t k = 0; k + 1 < text.size(); k++) {
    const auto c = static_cast<unsigned char>(text[k]);
    if ((text[k + 1] == '\\' || text[k + 1] == '`') && (c == '?' || (c >= 0x81 && c <= 0xfe))) return true;
  }
  return false;
}

// internal::LiteralsAndCommentsReplaced by reading the text under each of
// its readings (RawReadings, which must list them) in turn with the token
// reader: every literal in quotes and every
// comment body (its blanks trimmed) but a versioned comment's that the
// reading skips and, with keepShared, a "/* */" comment's that every
// reading finds alike; runs of overlapping or touching ones as with.
inline std::string LiteralsAndCommentsReplacedInTurn(std::string_view text, std::string_view with,
                                                     bool keepShared) {
  const std::vector<RawReading> readings = *RawReadings(text);
  std::vector<TextSpan> spans;
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> blocks;  // by body: the readings that find it
  auto blank = [&](std::size_t k) { return static_cast<unsigned char>(text[k]) <= 0x20 || text[k] == 0x7f; };
  for (const RawReading& r : readings) {
    for (const RawToken& t : RawTokensAndComments(text, r)) {
      if (t.kind == RawToken::Kind::kQuoted && text[t.begin] != '`') spans.push_back({t.begin, t.end});
      if (t.kind != RawToken::Kind::kComment) continue;
      std::size_t b = std::min(internal::AfterCommentOpening(text, t.begin), t.end), e = t.end;
      while (b < e && blank(b)) b++;
      while (e > b && blank(e - 1)) e--;
      if (b == e) continue;
      const bool versioned = text[t.begin - 1] >= '0' && text[t.begin - 1] <= '9';
      const bool block = t.begin >= 2 && text.substr(t.begin - 2, 2) == "/*";
      if (versioned) continue;
      if (block) {
        blocks[{b, e}]++;
      } else {
        spans.push_back({b, e});
      }
    }
  }
  for (const auto& [body, found] : blocks) {
    if (!keepShared || ReadBothWays(text) || found < readings.size()) spans.push_back({body.first, body.second});
  }
  std::sort(spans.begin(), spans.end(), [](const TextSpan& a, const TextSpan& b) { return a.Begin < b.Begin; });
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < spans.size();) {
    TextSpan run = spans[i++];
    while (i < spans.size() && spans[i].Begin <= run.End) run.End = std::max(run.End, spans[i++].End);
    out.append(text.substr(at, run.Begin - at));
    if (run.End - run.Begin >= with.size()) {
      out.append(with);
    } else {
      out.append(text[run.Begin] == '\'' || text[run.Begin] == '"' ? text.substr(run.Begin, 1) : " ");
    }
    at = run.End;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace bw::core::sqltext
