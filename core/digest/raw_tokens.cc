#include "core/digest/raw_tokens.h"

#include <algorithm>

namespace bw::core::digest {

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool wordByte(unsigned char c) {
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || digit(c) || c == '_' || c == '$' || c >= 0x80;
}

// MySQL versions are five digits, MariaDB's six.
constexpr size_t kMaxVersionDigits = 6;

std::vector<RawToken> scan(std::string_view text, bool backslashEscapes, bool comments) {
  std::vector<RawToken> out;
  const size_t n = text.size();
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0; };
  bool executable = false;  // inside the body of an executable comment
  size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (c <= 0x20) {
      i++;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      size_t body = 0;
      if (at(i + 2) == '!') body = i + 3;
      if (at(i + 2) == 'M' && at(i + 3) == '!') body = i + 4;
      if (body != 0) {
        for (size_t d = 0; d < kMaxVersionDigits && digit(at(body)); d++) body++;
        executable = true;
        i = body;
        continue;
      }
      const size_t close = std::min(text.find("*/", i + 2), n);
      if (comments) out.push_back({RawToken::Kind::kComment, i + 2, close, close == n});
      i = close == n ? n : close + 2;
      continue;
    }
    if (executable && c == '*' && at(i + 1) == '/') {
      executable = false;
      i += 2;
      continue;
    }
    // "--" starts a comment only before white space or a control byte.
    if (c == '#' || (c == '-' && at(i + 1) == '-' && (i + 2 >= n || at(i + 2) <= 0x20))) {
      const size_t eol = std::min(text.find('\n', i), n);
      if (comments) out.push_back({RawToken::Kind::kComment, c == '#' ? i + 1 : i + 2, eol});
      i = eol == n ? n : eol + 1;
      continue;
    }
    RawToken t;
    t.begin = i;
    if (c == '\'' || c == '"' || c == '`') {
      t.kind = RawToken::Kind::kQuoted;
      const bool escapes = backslashEscapes && c != '`';
      size_t j = i + 1;
      t.open = true;
      while (j < n) {
        const unsigned char d = at(j);
        if (escapes && d == '\\') {
          j += 2;
          continue;
        }
        if (d == c) {
          if (at(j + 1) == c && j + 1 < n) {  // a doubled quote stays inside
            j += 2;
            continue;
          }
          j++;
          t.open = false;
          break;
        }
        j++;
      }
      t.end = t.open ? n : j;
    } else if (wordByte(c)) {
      t.kind = RawToken::Kind::kWord;
      size_t j = i + 1;
      while (j < n && wordByte(at(j))) j++;
      t.end = j;
    } else {
      t.kind = RawToken::Kind::kOther;
      t.end = i + 1;
    }
    i = t.end;
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<RawToken> RawTokens(std::string_view text, bool backslashEscapes) {
  return scan(text, backslashEscapes, false);
}

std::vector<RawToken> RawTokensAndComments(std::string_view text, bool backslashEscapes) {
  return scan(text, backslashEscapes, true);
}

bool IsWord(std::string_view text, const RawToken& t, std::string_view word) {
  if (t.kind != RawToken::Kind::kWord || t.end - t.begin != word.size()) return false;
  for (size_t k = 0; k < word.size(); k++) {
    unsigned char c = static_cast<unsigned char>(text[t.begin + k]);
    if (c >= 'A' && c <= 'Z') c |= 0x20;
    if (c != static_cast<unsigned char>(word[k])) return false;
  }
  return true;
}

}  // namespace bw::core::digest
