#include "core/digest/secrets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

#include "core/digest/raw_tokens.h"

namespace bw::core::digest {

namespace {

// Parts of a word, lower case. A password is named in columns, options and
// plugins of every spelling (master_password, user_pwd,
// caching_sha2_password, client_secret), and the crypto functions take
// their key beside the data (AES_ENCRYPT(data, key), DECODE(crypt, pw),
// KDF(pw, salt)). A word found where it names no secret only costs the
// text its literals.
constexpr std::string_view kSecretWords[] = {
    "password", "passwd", "pwd",    "secret", "identified", "authentication_string",
    "encrypt",  "decrypt", "encode", "decode", "kdf",
};

constexpr auto kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  return t;
}();

// For each pair of bytes that a secret word can start with (lower case,
// first byte in the low half), the words that start so (a bit per entry of
// kSecretWords). The digests of the slow log ask this of every text that
// holds a backslash: the pairs are rare in SQL ("se" of SELECT aside), so
// most bytes are turned down by one look-up in a small table.
using wordSet = std::uint16_t;
static_assert(std::size(kSecretWords) <= 16);
struct pairEntry {
  std::uint16_t pair = 0;
  wordSet words = 0;
};
constexpr std::size_t kMaxPairsPerByte = 2;
constexpr auto kPairsAt = [] {
  std::array<std::array<pairEntry, kMaxPairsPerByte>, 256> t{};
  for (std::size_t k = 0; k < std::size(kSecretWords); k++) {
    const auto first = static_cast<unsigned char>(kSecretWords[k][0]);
    const auto pair = static_cast<std::uint16_t>(first | static_cast<unsigned char>(kSecretWords[k][1]) << 8);
    for (pairEntry& e : t[first]) {
      if (e.words != 0 && e.pair != pair) continue;
      e.pair = pair;
      e.words |= static_cast<wordSet>(1u << k);
      break;
    }
  }
  return t;
}();

bool wordAt(const unsigned char* b, std::size_t n, wordSet words) {
  while (words != 0) {
    const std::string_view w = kSecretWords[std::countr_zero(words)];
    words &= static_cast<wordSet>(words - 1);
    if (w.size() > n) continue;
    std::size_t m = 2;
    while (m < w.size() && kLower[b[m]] == static_cast<unsigned char>(w[m])) m++;
    if (m == w.size()) return true;
  }
  return false;
}

bool holdsSecretWord(std::string_view text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n < 2) return false;
  for (std::size_t i = 0; i + 1 < n; i++) {
    const auto& entries = kPairsAt[kLower[b[i]]];
    if (entries[0].words == 0) continue;
    const auto pair = static_cast<std::uint16_t>(kLower[b[i]] | kLower[b[i + 1]] << 8);
    for (const pairEntry& e : entries) {
      if (e.pair == pair && wordAt(b + i, n - i, e.words)) return true;
    }
  }
  return false;
}

// Calls found(span) for each URL password until it returns false. The run
// after "://" is skipped whole, so a text full of "://" is still read once.
template <typename F>
void eachURLPassword(std::string_view text, F found) {
  std::size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    const std::size_t run = at + 3;
    std::size_t end = run;
    while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20) end++;
    const std::string_view r = text.substr(run, end - run);
    const std::size_t atSign = r.rfind('@');
    const std::size_t colon = r.find(':');
    if (atSign != std::string_view::npos && colon != std::string_view::npos && colon + 1 < atSign) {
      if (!found(TextSpan{run + colon + 1, run + atSign})) return;
    }
    at = end;
  }
}

using Kind = RawToken::Kind;

// A part of the text to replace: a literal, or the password of a URL.
struct span {
  size_t begin = 0;
  size_t end = 0;
  bool literal = true;
};

// The passwords of URLs, outside literals or in them.
void urlPasswords(std::string_view text, std::vector<span>& out) {
  eachURLPassword(text, [&](TextSpan p) {
    out.push_back({p.Begin, p.End, false});
    return true;
  });
}

unsigned char lower(char c) { return kLower[static_cast<unsigned char>(c)]; }

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }

// 0x7077 and 0b0111: the same values as X'7077' and B'0111'.
bool numberLiteral(std::string_view w) {
  if (w.size() < 3 || w[0] != '0') return false;
  const std::string_view digits = w.substr(2);
  if (lower(w[1]) == 'x') return std::all_of(digits.begin(), digits.end(), hexDigit);
  if (lower(w[1]) == 'b') return digits.find_first_not_of("01") == std::string_view::npos;
  return false;
}

// The quoted parts of a comment's body: a quote runs to its match or to the
// comment's end. Nothing is a literal there for the server, but people
// write passwords into comments too.
void quotedInComment(std::string_view text, const RawToken& c, bool backslashEscapes, std::vector<span>& out) {
  for (size_t i = c.begin; i < c.end; i++) {
    const char q = text[i];
    if (q != '\'' && q != '"') continue;
    size_t j = i + 1;
    while (j < c.end) {
      if (backslashEscapes && text[j] == '\\') {
        j += 2;
      } else if (text[j] == q && j + 1 < c.end && text[j + 1] == q) {
        j += 2;
      } else if (text[j++] == q) {
        break;
      }
    }
    j = std::min(j, c.end);
    out.push_back({i, j});
    i = j - 1;
  }
}

// The literals of the text as the server reads it under the reading.
void literals(std::string_view text, const RawReading& reading, std::vector<span>& out) {
  for (const RawToken& t : RawTokensAndComments(text, reading)) {
    switch (t.kind) {
      case Kind::kQuoted:
        if (text[t.begin] != '`') out.push_back({t.begin, t.end});
        break;
      case Kind::kWord:
        if (numberLiteral(t.In(text))) out.push_back({t.begin, t.end});
        break;
      case Kind::kComment:
        quotedInComment(text, t, reading.backslashEscapes, out);
        break;
      case Kind::kOther:
        break;
    }
  }
}

}  // namespace

bool MayCarrySecrets(std::string_view text) {
  if (holdsSecretWord(text)) return true;
  bool any = false;
  eachURLPassword(text, [&](TextSpan) {
    any = true;
    return false;
  });
  return any;
}

std::vector<TextSpan> URLPasswords(std::string_view text) {
  std::vector<TextSpan> out;
  eachURLPassword(text, [&](TextSpan s) {
    out.push_back(s);
    return true;
  });
  return out;
}

std::string HideLiterals(std::string_view text) {
  // A literal in any reading the server may have made of the text is one;
  // a text with too many readings to list is all literal.
  const auto readings = RawReadings(text);
  if (!readings) return std::string(kSecretPlaceholder);
  std::vector<span> spans;
  for (const RawReading& r : *readings) literals(text, r, spans);
  urlPasswords(text, spans);
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t i = 0; i < spans.size();) {
    span merged = spans[i++];
    while (i < spans.size() && spans[i].begin <= merged.end) {
      merged.end = std::max(merged.end, spans[i].end);
      merged.literal = merged.literal || spans[i].literal;
      i++;
    }
    out.append(text.substr(at, merged.begin - at));
    out.append(merged.literal ? kSecretPlaceholder : kURLSecretPlaceholder);
    at = merged.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string HideSecrets(std::string_view text) {
  return MayCarrySecrets(text) ? HideLiterals(text) : std::string(text);
}

std::string HideQuoted(std::string_view message) {
  const size_t first = message.find_first_of("'\"");
  if (first == std::string_view::npos) return std::string(message);
  const size_t last = message.find_last_of("'\"");
  const size_t end = last == first ? message.size() : last + 1;
  std::string out(message.substr(0, first));
  out.append(kSecretPlaceholder);
  out.append(message.substr(end));
  return out;
}

}  // namespace bw::core::digest
