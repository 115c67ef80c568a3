#include "core/digest/raw_tokens.h"

#include <algorithm>

namespace bw::core::digest {

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The last server version a versioned comment can name.
constexpr std::uint32_t kNewest = 999999;

std::vector<RawToken> scan(std::string_view text, RawReading reading, bool comments) {
  std::vector<RawToken> out;
  RawTokenReader r(text, reading, comments);
  RawToken t;
  while (r.Next(t)) out.push_back(t);
  return out;
}

// A comment's version: five digits, and for MariaDB a sixth when one
// follows. Fewer than five digits are no version but statement text.
struct version {
  std::uint32_t value = 0;
  size_t digits = 0;  // 0: none
};

version versionAt(std::string_view text, size_t p, bool mysql) {
  version v;
  size_t k = 0;
  while (k < 6 && p + k < text.size() && digit(static_cast<unsigned char>(text[p + k]))) k++;
  if (k < 5) return v;
  if (mysql) k = 5;
  for (size_t d = 0; d < k; d++) v.value = v.value * 10 + static_cast<std::uint32_t>(text[p + d] - '0');
  v.digits = k;
  return v;
}

// The end of a skipped versioned comment whose body starts at p: the
// position of its closing "*/", n when it has none. Quotes mean nothing
// there; one "/* */" may nest.
size_t skippedCommentEnd(std::string_view text, size_t p) {
  const size_t n = text.size();
  size_t j = p;
  while (j < n) {
    const char c = text[j++];
    if (c == '/' && j < n && text[j] == '*') {
      const size_t inner = text.find("*/", j + 1);
      if (inner == std::string_view::npos) return n;
      j = inner + 2;
      continue;
    }
    if (c == '*' && j < n && text[j] == '/') return j - 1;
  }
  return n;
}

}  // namespace

RawTokenReader::RawTokenReader(std::string_view text, RawReading reading, bool comments)
    : text_(text), reading_(reading), comments_(comments) {
  // The server reads a statement without its trailing ';' and white space:
  // "x --;" ends in a comment.
  size_t n = text.size();
  while (n > 0) {
    const auto c = static_cast<unsigned char>(text[n - 1]);
    if (c != ';' && c != ' ' && !(c >= '\t' && c <= '\r') && !(reading.spaceA0 && c == 0xA0)) break;
    n--;
  }
  text_ = text.substr(0, n);
}

bool RawTokenReader::Next(RawToken& t) {
  const std::string_view text = text_;
  const size_t n = text.size();
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0; };
  const bool spaceA0 = reading_.spaceA0;
  // A NUL byte is no white space: the server refuses it outside literals
  // and comments, unless it ends the text.
  auto blank = [&](unsigned char c) { return (c != 0 && c <= 0x20) || (spaceA0 && c == 0xA0); };
  auto wordByte = [&](unsigned char c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || digit(c) || c == '_' || c == '$' ||
           (c >= 0x80 && !(spaceA0 && c == 0xA0));
  };
  size_t& i = i_;
  while (i < n) {
    const unsigned char c = at(i);
    if (blank(c)) {
      i++;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      size_t body = 0;
      bool mariaMarker = false;
      if (at(i + 2) == '!') body = i + 3;
      if (!reading_.mysql && at(i + 2) == 'M' && at(i + 3) == '!') {
        body = i + 4;
        mariaMarker = true;
      }
      size_t begin = i + 2;
      size_t close = 0;
      if (body != 0) {
        const version v = versionAt(text, body, reading_.mysql);
        const bool mysqlRange = !reading_.mysql && !mariaMarker && v.value >= 50700 && v.value <= 99999;
        if (v.digits == 0 || (v.value <= reading_.version && !mysqlRange)) {
          executable_ = true;
          i = body + v.digits;
          continue;
        }
        begin = body + v.digits;
        close = skippedCommentEnd(text, begin);
      } else {
        close = std::min(text.find("*/", i + 2), n);
      }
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
    // "--" starts a comment before white space, a control byte (DEL
    // included) or the end of the text.
    if (c == '#' || (c == '-' && at(i + 1) == '-' && (i + 2 >= n || at(i + 2) <= 0x20 || at(i + 2) == 0x7F ||
                                                      (spaceA0 && at(i + 2) == 0xA0)))) {
      // The line ends it, and so does a NUL byte.
      size_t eol = i;
      while (eol < n && text[eol] != '\n' && text[eol] != '\0') eol++;
      const size_t begin = c == '#' ? i + 1 : i + 2;
      i = eol == n ? n : eol + (text[eol] == '\n' ? 1 : 0);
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
      // Names (`...`, and "..." under ANSI_QUOTES) know no escapes.
      const bool escapes = reading_.backslashEscapes && (c == '\'' || (c == '"' && !reading_.ansiQuotes));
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

std::vector<RawToken> RawTokens(std::string_view text, RawReading reading) { return scan(text, reading, false); }

std::vector<RawToken> RawTokens(std::string_view text, bool backslashEscapes) {
  return scan(text, RawReading{.backslashEscapes = backslashEscapes}, false);
}

std::vector<RawToken> RawTokensAndComments(std::string_view text, RawReading reading) {
  return scan(text, reading, true);
}

std::vector<RawToken> RawTokensAndComments(std::string_view text, bool backslashEscapes) {
  return scan(text, RawReading{.backslashEscapes = backslashEscapes}, true);
}

std::optional<std::vector<RawReading>> RawReadings(std::string_view text) {
  const bool backslash = text.find('\\') != std::string_view::npos;
  const bool doubleQuote = text.find('"') != std::string_view::npos;
  const bool dashA0 = text.find("--\xA0") != std::string_view::npos;

  // The versions the text's executable comments may name, read either way;
  // a server runs those up to its own, so the distinct versions (and none)
  // are every threshold that can matter.
  bool executable = false;
  std::vector<std::uint32_t> versions;
  for (size_t at = text.find("/*"); at != std::string_view::npos; at = text.find("/*", at + 2)) {
    size_t body = 0;
    if (text.substr(at + 2, 1) == "!") body = at + 3;
    if (text.substr(at + 2, 2) == "M!") body = at + 4;
    if (body == 0) continue;
    executable = true;
    for (bool mysql : {false, true}) {
      const version v = versionAt(text, body, mysql);
      if (v.digits != 0 && std::find(versions.begin(), versions.end(), v.value) == versions.end()) {
        versions.push_back(v.value);
      }
    }
    if (versions.size() > kMaxCommentVersions) return std::nullopt;
  }
  std::vector<std::uint32_t> thresholds{kNewest};
  if (!versions.empty()) {
    thresholds.push_back(0);
    for (std::uint32_t v : versions) {
      if (v != kNewest) thresholds.push_back(v);
    }
  }

  std::vector<RawReading> quotes{RawReading{}};
  if (backslash) {
    quotes.push_back(RawReading{.backslashEscapes = false});
    if (doubleQuote) quotes.push_back(RawReading{.ansiQuotes = true});
  }
  std::vector<RawReading> out;
  for (const RawReading& q : quotes) {
    for (bool spaceA0 : {false, true}) {
      if (spaceA0 && !dashA0) continue;
      for (bool mysql : {false, true}) {
        if (mysql && !executable) continue;
        for (std::uint32_t v : thresholds) {
          RawReading r = q;
          r.spaceA0 = spaceA0;
          r.mysql = mysql;
          r.version = v;
          out.push_back(r);
        }
      }
    }
  }
  return out;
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
