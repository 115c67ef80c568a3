#include "core/sqltext/raw_tokens.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/sqltext/raw_tokens_internal.h"

namespace bw::core::sqltext {

namespace {

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// What the server's character sets make of the bytes from 0x7F up, asked
// of MariaDB 10.11 for every set a client may use (SHOW CHARACTER SET):
// which start a "--" comment and which one is white space.
struct charsetBytes {
  std::string_view dash;
  unsigned char space = 0;  // 0: none
};
constexpr charsetBytes kCharsetBytes[kCharsetCount] = {
    {"\x7f", 0},                                                                 // kUTF8
    {"\x7f\xa0", 0xA0},                                                          // kLatin1
    {"\xa0", 0xA0},                                                              // kLatin2
    {"\x7f\xa0\xfd\xfe", 0xA0},                                                  // kHebrew
    {"\x7f\x80\x81\x83\x88\x90\x98\xa0", 0xA0},                                  // kCp1250
    {"\x7f\x81\x83\x88\x8a\x8c\x90\x98\x9a\x9c\x9f\xa0\xa1\xa5", 0xA0},              // kLatin7
    {"\x7f\xff", 0},                                                             // kCp850
    {"\xff", 0xFF},                                                              // kCp866
    {"\x7f\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94"
     "\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xb1\xb2\xf2\xf3\xf4\xf5\xff",
     0},                                                                         // kHp8
    {"\x80\xcb\xe5", 0},                                                         // kMacRoman
    {"", 0},                                                                     // kMacCE
};

constexpr auto kDashBytes = [] {
  std::array<std::array<bool, 256>, kCharsetCount> t{};
  for (std::size_t k = 0; k < kCharsetCount; k++) {
    for (char c : kCharsetBytes[k].dash) t[k][static_cast<unsigned char>(c)] = true;
  }
  return t;
}();

std::size_t charsetIndex(Charset c) { return static_cast<std::size_t>(c); }

// The bytes of each two-byte set, asked of MariaDB 10.11 (which bytes read
// as one character with the byte after them, and in which places): a lead
// byte, a trail byte, or both.
constexpr std::uint8_t kLead = 1, kTrail = 2;
constexpr auto kTwoByteBytes = [] {
  std::array<std::array<std::uint8_t, 256>, kTwoByteSetCount> t{};
  auto mark = [&t](TwoByteSet s, int from, int to, std::uint8_t what) {
    for (int c = from; c <= to; c++) t[static_cast<std::size_t>(s)][static_cast<std::size_t>(c)] |= what;
  };
  mark(TwoByteSet::kSjis, 0x81, 0x9F, kLead);
  mark(TwoByteSet::kSjis, 0xE0, 0xFC, kLead);
  mark(TwoByteSet::kSjis, 0x40, 0x7E, kTrail);
  mark(TwoByteSet::kSjis, 0x80, 0xFC, kTrail);
  mark(TwoByteSet::kBig5, 0xA1, 0xF9, kLead);
  mark(TwoByteSet::kBig5, 0x40, 0x7E, kTrail);
  mark(TwoByteSet::kBig5, 0xA1, 0xFE, kTrail);
  mark(TwoByteSet::kGbk, 0x81, 0xFE, kLead);
  mark(TwoByteSet::kGbk, 0x40, 0x7E, kTrail);
  mark(TwoByteSet::kGbk, 0x80, 0xFE, kTrail);
  return t;
}();

// For each byte, the two-byte sets it leads a character of (bit 1 << set).
constexpr auto kLeadSets = [] {
  std::array<unsigned, 256> t{};
  for (std::size_t s = 1; s < kTwoByteSetCount; s++) {
    for (std::size_t c = 0; c < 256; c++) {
      if (kTwoByteBytes[s][c] & kLead) t[c] |= 1u << s;
    }
  }
  return t;
}();

// A byte of the names the server reads one byte at a time: after '@' (a
// user variable, or a host after a user name), "@@" (a system variable) or
// a '.' (a name after a name, or its first part's).
bool byteNameByte(unsigned char c) { return internal::IsWordByte(c) || c == '.' || c == '@'; }

// The end of the run of such bytes after text[i] ('@' or '.'); nothing
// where a two-byte set's reading (the bytes of kTwoByteBytes) may part from
// the server's there: the server reads such a name one byte at a time, and
// ends a user variable's at a byte its set takes for no letter (which may
// then lead a character), so whether the name's last byte takes a
// backquote after it, as the set's lead byte does elsewhere, is not known.
// No other byte after the name moves where a literal or name starts or
// ends.
std::optional<std::size_t> byteNameEnd(std::string_view text, std::size_t i, const std::uint8_t* twoByte) {
  std::size_t j = i + 1;
  while (j < text.size() && byteNameByte(static_cast<unsigned char>(text[j]))) j++;
  if (j < text.size() && text[j] == '`' && (twoByte[static_cast<unsigned char>(text[j - 1])] & kLead)) {
    return std::nullopt;
  }
  return j;
}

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
  text_ = text.substr(0, internal::TrimmedEnd(text, reading));
}

bool RawTokenReader::Next(RawToken& t) {
  const std::string_view text = text_;
  const size_t n = text.size();
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0; };
  auto blank = [&](unsigned char c) { return internal::IsBlank(reading_, c); };
  auto wordByte = [&](unsigned char c) { return internal::IsWordByte(c) && !blank(c); };
  // Under pairs, a byte that may lead a two-byte character (or a '?') and
  // the byte after it are one character.
  auto pairAt = [&](size_t j, unsigned char second) {
    return reading_.pairs && j + 1 < n && at(j + 1) == second && (at(j) == '?' || internal::IsPairLead(at(j)));
  };
  // Under twoByte, a lead byte and a trail byte after it are one character
  // wherever the reader stands between characters.
  const std::uint8_t* twoByte =
      reading_.twoByte == TwoByteSet::kNone ? nullptr : kTwoByteBytes[static_cast<size_t>(reading_.twoByte)].data();
  auto charAt = [&](size_t j) {
    return twoByte != nullptr && (twoByte[at(j)] & kLead) && j + 1 < n && (twoByte[at(j + 1)] & kTrail);
  };
  size_t& i = i_;
  while (i < n) {
    const unsigned char c = at(i);
    if (blank(c)) {
      i++;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      const internal::VersionedComment v = internal::VersionedCommentAt(text, i, reading_);
      if (v.executes) {
        executable_ = true;
        i += v.body;
        continue;
      }
      const size_t begin = i + v.body;
      const size_t close = v.plain ? std::min(text.find("*/", begin), n) : internal::SkippedCommentEnd(text, begin);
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
    if (c == '#' || (c == '-' && at(i + 1) == '-' &&
                     (i + 2 >= n || at(i + 2) <= 0x20 || internal::StartsDashComment(reading_, at(i + 2))))) {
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
      const bool escapes = internal::QuoteEscapes(reading_, static_cast<char>(c));
      const unsigned char second = c == '`' ? '`' : '\\';
      size_t j = i + 1;
      t.open = true;
      while (j < n) {
        const unsigned char d = at(j);
        if (charAt(j) || pairAt(j, second)) {
          j += 2;
          continue;
        }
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
    } else if (wordByte(c) || pairAt(i, '`') || charAt(i)) {
      t.kind = RawToken::Kind::kWord;
      size_t j = i;
      while (j < n) {
        // A byte this reading's character set takes for white space ends
        // the word: no set that pairs bytes has such a byte.
        if (charAt(j) || (pairAt(j, '`') && !blank(at(j)))) {
          j += 2;
        } else if (wordByte(at(j))) {
          j++;
        } else {
          break;
        }
      }
      t.end = j;
    } else {
      t.kind = RawToken::Kind::kOther;
      t.end = i + 1;
      if (twoByte != nullptr && (c == '@' || c == '.') && !byteNameEnd(text, i, twoByte)) unsure_ = true;
    }
    i = t.end;
    return true;
  }
  return false;
}

bool IsTwoByteChar(TwoByteSet set, unsigned char lead, unsigned char trail) {
  const auto& b = kTwoByteBytes[static_cast<size_t>(set)];
  return (b[lead] & kLead) && (b[trail] & kTrail);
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

namespace internal {

bool IsBlank(const RawReading& r, unsigned char c) {
  if (c < 0x80) return c != 0 && c <= 0x20;
  const unsigned char space = kCharsetBytes[charsetIndex(r.charset)].space;
  return space != 0 && c == space;
}

bool IsBlankInSomeSet(unsigned char c) {
  static constexpr auto kSpaces = [] {
    std::array<bool, 256> t{};
    for (const charsetBytes& b : kCharsetBytes) t[b.space] = b.space >= 0x80;
    return t;
  }();
  return kSpaces[c];
}

bool StartsDashComment(const RawReading& r, unsigned char c) {
  if (c == '?') return r.questionDash;
  if (c < 0x7f) return c <= 0x20;
  return kDashBytes[charsetIndex(r.charset)][c];
}

bool QuoteEscapes(const RawReading& r, char quote) {
  return r.backslashEscapes && (quote == '\'' || (quote == '"' && !r.ansiQuotes));
}

size_t TrimmedEnd(std::string_view text, const RawReading& r) {
  size_t n = text.size();
  while (n > 0) {
    const auto c = static_cast<unsigned char>(text[n - 1]);
    if (c != ';' && !IsBlank(r, c)) break;
    n--;
  }
  return n;
}

VersionedComment VersionedCommentAt(std::string_view text, size_t i, const RawReading& r) {
  auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
  size_t body = 0;
  bool mariaMarker = false;
  if (at(i + 2) == '!') body = i + 3;
  if (!r.mysql && at(i + 2) == 'M' && at(i + 3) == '!') {
    body = i + 4;
    mariaMarker = true;
  }
  if (body == 0) return {};
  const version v = versionAt(text, body, r.mysql);
  const bool mysqlRange = !r.mysql && !mariaMarker && v.value >= 50700 && v.value <= 99999;
  const bool executes = v.digits == 0 || (v.value <= r.version && !mysqlRange);
  return {executes, false, body + v.digits - i};
}

size_t CommentOpeningEnd(std::string_view text, size_t i) {
  size_t body = i + 2;
  if (text.substr(body, 1) == "!") {
    body += 1;
  } else if (text.substr(body, 2) == "M!") {
    body += 2;
  } else {
    return body;
  }
  return body + versionAt(text, body, false).digits;
}

size_t SkippedCommentEnd(std::string_view text, size_t p) { return skippedCommentEnd(text, p); }

std::optional<std::vector<RawReading>> SettingReadings(std::string_view text) {
  const bool backslash = text.find('\\') != std::string_view::npos;
  const bool doubleQuote = text.find('"') != std::string_view::npos;

  // The character sets that read the text's bytes apart: those after "--"
  // and the white space of each set, where the text holds them.
  std::bitset<256> afterDash, present;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t k = 0; k < text.size(); k++) {
    // Eight bytes below 0x7F at a time (adding one to each sets no top bit).
    while (k + 8 <= text.size()) {
      std::uint64_t x;
      std::memcpy(&x, b + k, 8);
      if (((x + 0x0101010101010101u) | x) & 0x8080808080808080u) break;
      k += 8;
    }
    if (k == text.size()) break;
    const unsigned char c = b[k];
    if (c < 0x7f) continue;
    present.set(c);
    if (k >= 2 && b[k - 1] == '-' && b[k - 2] == '-') afterDash.set(c);
  }
  // A text of bytes below 0x7F reads alike in every set: the first stands
  // for all.
  std::vector<Charset> charsets;
  std::vector<std::pair<std::bitset<256>, std::bitset<256>>> seen;
  for (size_t k = 0; k < (present.none() ? 1 : kCharsetCount); k++) {
    std::bitset<256> dash, space;
    for (char c : kCharsetBytes[k].dash) dash.set(static_cast<unsigned char>(c));
    if (kCharsetBytes[k].space != 0) space.set(kCharsetBytes[k].space);
    const std::pair<std::bitset<256>, std::bitset<256>> sig{dash & afterDash, space & present};
    if (std::find(seen.begin(), seen.end(), sig) != seen.end()) continue;
    seen.push_back(sig);
    charsets.push_back(static_cast<Charset>(k));
  }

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
    // MariaDB reads up to six digits, MySQL five.
    const version maria = versionAt(text, body, false);
    if (maria.digits == 0) continue;
    for (std::uint32_t v : {maria.value, maria.digits == 6 ? maria.value / 10 : maria.value}) {
      if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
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
    for (Charset charset : charsets) {
      for (bool mysql : {false, true}) {
        if (mysql && !executable) continue;
        for (std::uint32_t v : thresholds) {
          RawReading r = q;
          r.charset = charset;
          r.mysql = mysql;
          r.version = v;
          out.push_back(r);
        }
      }
    }
  }
  if (out.size() > kMaxSettingReadings) return std::nullopt;
  return out;
}

}  // namespace internal

std::optional<std::vector<RawReading>> RawReadings(std::string_view text) {
  auto out = internal::SettingReadings(text);
  if (!out) return std::nullopt;
  // The places where a byte may stand for others: a '?' after "--"; a '?'
  // or a byte that may lead a two-byte character before '\\' or '`'.
  size_t dashes = 0, pairs = 0;
  for (size_t k = 0; k + 1 < text.size(); k++) {
    const auto c = static_cast<unsigned char>(text[k]);
    const auto d = static_cast<unsigned char>(text[k + 1]);
    if (c == '?' && k >= 2 && text[k - 1] == '-' && text[k - 2] == '-') dashes++;
    if ((d == '\\' || d == '`') && (c == '?' || internal::IsPairLead(c))) pairs++;
  }
  if (text.ends_with("--?")) dashes++;
  if (dashes > 1 || pairs > 1) return std::nullopt;
  const size_t settings = out->size();
  if (pairs == 1) {
    for (size_t k = 0; k < settings; k++) {
      out->push_back((*out)[k]);
      out->back().pairs = true;
    }
  }
  if (dashes == 1) {
    const size_t now = out->size();
    for (size_t k = 0; k < now; k++) {
      out->push_back((*out)[k]);
      out->back().questionDash = true;
    }
  }
  return out;
}

std::optional<std::vector<RawReading>> SentTextReadings(std::string_view text) {
  auto out = internal::SettingReadings(text);
  if (!out) return std::nullopt;
  // The two-byte sets whose lead bytes stand right before a '\\' or '`'.
  unsigned sets = 0;
  for (size_t k = 1; k < text.size(); k++) {
    if (text[k] == '\\' || text[k] == '`') sets |= kLeadSets[static_cast<unsigned char>(text[k - 1])];
  }
  const size_t settings = out->size();
  for (size_t s = 1; s < kTwoByteSetCount; s++) {
    if (!(sets & (1u << s))) continue;
    for (size_t k = 0; k < settings; k++) {
      if ((*out)[k].charset != Charset::kUTF8) continue;
      out->push_back((*out)[k]);
      out->back().twoByte = static_cast<TwoByteSet>(s);
    }
  }
  return out;
}

namespace {

// The bytes endsInsideRead stops at in code: quotes and comments'
// openings; under a two-byte set, also where a name the server reads one
// byte at a time may start.
constexpr auto kCodeStops = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\'', '"', '`', '/', '#', '-'}) t[c] = true;
  return t;
}();
constexpr auto kTwoByteCodeStops = [] {
  std::array<bool, 256> t = kCodeStops;
  t['@'] = t['.'] = true;
  return t;
}();

// Whether the text ends inside a literal, a quoted name or a "/* */"
// comment under the default reading with or without backslash escapes and
// ANSI_QUOTES, read once without tokens, where the other settings cannot
// move where they start and end; nothing at the first place they may: a
// byte from 0x7F up after "--" (a comment in some character sets); an
// executable comment (versions).
//
// twoByte: the bytes of a two-byte set (kTwoByteBytes), read from the
// text's start as the server reads them: a lead byte and a trail byte after
// it are one character outside comments. Nothing also where a name the
// server reads one byte at a time ends in a lead byte before a backquote
// (byteNameEnd).
//
// Without a set (twoByte null), pairSets gets the sets whose lead bytes
// stand right before a '\\' or '`' that may end a token here: a backquote
// in statement text or in a quoted name, a backslash that escapes in a
// literal. Only there can a set's reading first part from this one, for a
// byte taken into a character elsewhere moves no token's end, and a
// comment (read a byte at a time) is a comment in both up to there.
template <bool kTwoByte>
std::optional<bool> endsInsideRead(std::string_view text, bool backslashEscapes, bool ansiQuotes,
                                   const std::uint8_t* twoByte, unsigned& pairSets) {
  const size_t n = text.size();
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  auto at = [&](size_t k) -> unsigned char { return k < n ? b[k] : 0; };
  // The sets whose lead byte stands before b[k], k > 0.
  auto leadsBefore = [&](size_t k) { return kLeadSets[b[k - 1]]; };
  auto charAt = [&](size_t k) { return (twoByte[b[k]] & kLead) && k + 1 < n && (twoByte[b[k + 1]] & kTrail); };
  size_t i = 0;
  for (;;) {
    if constexpr (kTwoByte) {
      while (i < n) {
        if (charAt(i)) {
          i += 2;
        } else if (kTwoByteCodeStops[b[i]]) {
          break;
        } else {
          i++;
        }
      }
    } else {
      while (i < n && !kCodeStops[b[i]]) i++;
    }
    if (i >= n) return false;
    const unsigned char c = b[i];
    if (kTwoByte && (c == '@' || c == '.')) {
      const std::optional<size_t> end = byteNameEnd(text, i, twoByte);
      if (!end) return std::nullopt;
      i = *end;
    } else if (c == '\'' || c == '"' || c == '`') {
      if (!kTwoByte && c == '`' && i > 0) pairSets |= leadsBefore(i);
      const bool escapes = backslashEscapes && (c == '\'' || (c == '"' && !ansiQuotes));
      // Without escapes a backslash ends no token.
      const unsigned escapeSets = escapes ? ~0u : 0u;
      size_t j = i + 1;
      for (;;) {
        if constexpr (kTwoByte) {
          while (j < n) {
            if (charAt(j)) {
              j += 2;
            } else if (b[j] == c || b[j] == '\\') {
              break;
            } else {
              j++;
            }
          }
        } else {
          while (j < n && b[j] != c && b[j] != '\\') j++;
        }
        if (j >= n) return true;  // an escape may step past the end
        if (b[j] == '\\') {
          if constexpr (!kTwoByte) pairSets |= leadsBefore(j) & escapeSets;
          j += escapes ? 2 : 1;
          continue;
        }
        if (!kTwoByte && c == '`' && j > i + 1) pairSets |= leadsBefore(j);
        if (at(j + 1) != c) break;
        j += 2;  // a doubled quote stays inside
      }
      i = j + 1;
    } else if (c == '/') {
      if (at(i + 1) != '*') {
        i++;
        continue;
      }
      if (at(i + 2) == '!' || (at(i + 2) == 'M' && at(i + 3) == '!')) return std::nullopt;
      const size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) return true;
      i = close + 2;
    } else if (c == '#' || (c == '-' && at(i + 1) == '-' && (i + 2 == n || b[i + 2] <= 0x20))) {
      // To the line's end, or a NUL byte.
      while (i < n && b[i] != '\n' && b[i] != '\0') i++;
    } else if (c == '-' && at(i + 1) == '-' && b[i + 2] >= 0x7f) {
      return std::nullopt;
    } else {
      i++;
    }
  }
}

// endsInsideRead under the readings of the backslash and the double quote
// the text shows (RawReadings): the default; without escapes, where a
// backslash is; ANSI_QUOTES, where a double quote is too. Nothing where one
// gave nothing before any said inside.
template <bool kTwoByte>
std::optional<bool> endsInsideReads(std::string_view text, const std::uint8_t* twoByte, unsigned& pairSets) {
  std::optional<bool> inside = endsInsideRead<kTwoByte>(text, true, false, twoByte, pairSets);
  if (inside && !*inside && std::memchr(text.data(), '\\', text.size()) != nullptr) {
    inside = endsInsideRead<kTwoByte>(text, false, false, twoByte, pairSets);
    if (inside && !*inside && std::memchr(text.data(), '"', text.size()) != nullptr) {
      inside = endsInsideRead<kTwoByte>(text, true, true, twoByte, pairSets);
    }
  }
  return inside;
}

// Whether the text ends inside a literal, a quoted name or a "/* */"
// comment (an executable one's body too) under the reading, read token by
// token; unsure becomes true where the reader was (RawTokenReader::Unsure).
bool tokensEndInside(std::string_view text, const RawReading& reading, bool& unsure) {
  RawTokenReader r(text, reading, true);
  RawToken t;
  bool open = false;
  while (r.Next(t)) open = t.open;
  unsure = unsure || r.Unsure();
  return open || r.InExecutableComment();
}

}  // namespace

bool EndsInside(std::string_view text, const RawReading& reading) {
  // Under the default settings, with or without backslash escapes and
  // ANSI_QUOTES, where no other setting could move where a literal, name or
  // comment starts and ends, one look without tokens (InnoDB's statements
  // are asked so at each line in every such reading).
  if (reading == RawReading{.backslashEscapes = reading.backslashEscapes, .ansiQuotes = reading.ansiQuotes}) {
    unsigned pairSets = 0;
    if (const std::optional<bool> quick =
            endsInsideRead<false>(text, reading.backslashEscapes, reading.ansiQuotes, nullptr, pairSets)) {
      return *quick;
    }
  }
  bool unsure = false;
  return tokensEndInside(text, reading, unsure);
}

bool MayEndInside(std::string_view text) {
  // The readings of the backslash and the double quote, then the same
  // under each two-byte set whose lead bytes stand where its reading may
  // first part from them.
  unsigned pairSets = 0;
  std::optional<bool> inside = endsInsideReads<false>(text, nullptr, pairSets);
  if (inside && !*inside && pairSets != 0) [[unlikely]] {
    for (size_t s = 1; inside && !*inside && s < kTwoByteSetCount; s++) {
      if (pairSets & (1u << s)) inside = endsInsideReads<true>(text, kTwoByteBytes[s].data(), pairSets);
    }
  }
  if (inside) return *inside;
  const auto readings = SentTextReadings(text);
  if (!readings) return true;
  bool open = false, unsure = false;
  // Every reading: one that is unsure sends the text to the readings below.
  for (const RawReading& r : *readings) open = tokensEndInside(text, r, unsure) || open;
  if (!unsure) return open;
  // A two-byte set read a name the server reads a byte at a time: every
  // place that may pair, at once.
  const auto places = RawReadings(text);
  if (!places) return true;
  return std::any_of(places->begin(), places->end(), [text](const RawReading& r) { return EndsInside(text, r); });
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

}  // namespace bw::core::sqltext
