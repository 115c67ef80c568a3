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
  RawTokenReader r(text, backslashEscapes, comments);
  RawToken t;
  while (r.Next(t)) out.push_back(t);
  return out;
}

}  // namespace

RawTokenReader::RawTokenReader(std::string_view text, bool backslashEscapes, bool comments)
    : text_(text), escapes_(backslashEscapes), comments_(comments) {}

bool RawTokenReader::Next(RawToken& t) {
  const std::string_view text = text_;
  const size_t n = text.size();
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0; };
  size_t& i = i_;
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
        executable_ = true;
        i = body;
        continue;
      }
      const size_t close = std::min(text.find("*/", i + 2), n);
      const size_t begin = i + 2;
      i = close == n ? n : close + 2;
      if (comments_) {
        t = {RawToken::Kind::kComment, begin, close, close == n};
        return true;
      }
      continue;
    }
    if (executable_ && c == '*' && at(i + 1) == '/') {
      executable_ = false;
      i += 2;
      continue;
    }
    // "--" starts a comment only before white space or a control byte.
    if (c == '#' || (c == '-' && at(i + 1) == '-' && (i + 2 >= n || at(i + 2) <= 0x20))) {
      const size_t eol = std::min(text.find('\n', i), n);
      const size_t begin = c == '#' ? i + 1 : i + 2;
      i = eol == n ? n : eol + 1;
      if (comments_) {
        t = {RawToken::Kind::kComment, begin, eol, false};
        return true;
      }
      continue;
    }
    t = RawToken{};
    t.begin = i;
    if (c == '\'' || c == '"' || c == '`') {
      t.kind = RawToken::Kind::kQuoted;
      const bool escapes = escapes_ && c != '`';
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
    return true;
  }
  return false;
}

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
