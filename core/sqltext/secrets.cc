#include "core/sqltext/secrets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

#include "core/sqltext/literal_scan_internal.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/raw_tokens_internal.h"
#include "core/sqltext/secrets_internal.h"

namespace bw::core::sqltext {

namespace {

// The words, lower case. A password is named in columns, options and
// plugins of every spelling (master_password, user_pwd,
// caching_sha2_password, client_secret), and the crypto functions take
// their key beside the data (AES_ENCRYPT(data, key), DECODE(crypt, pw),
// KDF(pw, salt)). Applications keep other credentials beside their
// passwords (api_token, oauth_credentials, stripe_apikey, s3_access_key,
// tls_private_key). A '_' joins the halves of a word that people write in
// several spellings (api_key, API-KEY, apiKey, "private key", access.key,
// pass-word): the text may have any run of kJoint bytes there, or none. A
// key's passphrase is a password by another name; an HTTP header stored or
// logged in a table carries its token after Bearer ("Authorization: Bearer
// eyJ..."), which marks the token as IDENTIFIED BY marks a password rather
// than naming what holds one. A word found where it names no secret only
// costs the text its literals.
//
// A few names hold a credential under no such word: Galera's
// wsrep_sst_auth ("user:password", which the server itself shows as
// ********) and a user's own sstAuth end in AUTH, the file key management
// plugin's key in FILEKEY. Those words are too common to mark a text
// (user_auth tables, auth_method columns): they mark one only where they
// end such a name and a value is assigned to it or compared with it (SET
// GLOBAL wsrep_sst_auth = 'sst:pw').
struct secretWord {
  std::string_view word;
  // It names a credential itself (a variable, column or option so named
  // holds one), not what takes one (IDENTIFIED, ENCRYPT...).
  bool credential;
  // It marks a text wherever it stands; else only as the end of a name
  // that names a credential, with a value assigned to it.
  bool marks = true;
  // It ends such a name only as a word of its own: after a byte that may
  // join a word's halves or at a camel-case boundary (sst_auth, sstAuth;
  // not oauth).
  bool alone = false;
};
constexpr secretWord kSecretWords[] = {
    {"pass_word", true}, {"passwd", true},      {"pwd", true},         {"secret", true},
    {"identified", false}, {"authentication_string", true},
    {"encrypt", false},  {"decrypt", false},    {"encode", false},     {"decode", false},
    {"kdf", false},      {"token", true},       {"credential", true},  {"api_key", true},
    {"access_key", true}, {"private_key", true}, {"pass_phrase", true}, {"bearer", false},
    // Only the ends of names that name a credential; last, as the words of
    // one place are tried in list order, and a word that marks the text
    // wherever it stands ends the look.
    {"auth", true, false, true}, {"filekey", true, false},
};
// What may stand between a word's halves: '_', '-', '.', white space and
// every byte from 0x80 up. Names read as names by the server itself have
// only '_' (a '-' only in quoted names), but the words are looked for in
// comments, tags, values and prose, where people write them as they like:
// over a line break (the server reads every white space byte alike), and
// with what editors and copied documents put for a blank or a dash, a
// no-break space, soft hyphen or typographic dash, bytes from 0x80 up in
// every character set (latin1's 0xA0, 0xAD, 0x96 and 0x97; UTF-8's C2 A0,
// E2 80 93...), whose set the text does not tell. A '?' may be what
// performance_schema put for a character it could not convert.
constexpr auto kJoint = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'_', '-', '.', '?', ' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  for (int c = 0x80; c < 256; c++) t[c] = true;
  return t;
}();

constexpr auto kLower = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  return t;
}();

// A word's first three bytes are never a joint, so the look below can
// start from them.
constexpr bool jointsInside() {
  for (const secretWord& w : kSecretWords) {
    if (w.word.size() < 3 || kJoint[static_cast<unsigned char>(w.word[0])] ||
        kJoint[static_cast<unsigned char>(w.word[1])] || kJoint[static_cast<unsigned char>(w.word[2])] ||
        w.word.back() == '_') {
      return false;
    }
  }
  return true;
}
static_assert(jointsInside());

// Whether a secret word can start at a pair of bytes, by the low five bits
// of each (an entry per pair of them: 1 KB). The look asks this of every
// byte of every text it reads: both cases of a letter share their five
// bits, so it needs no lower-casing, and the pairs are rare enough in SQL
// that the branch after it is mostly not taken. A digit, '_' or high byte
// that shares its bits with a word's letter is turned down by the exact
// look-up below.
constexpr std::uint32_t pairBits(unsigned char first, unsigned char second) {
  return (first & 31u) | (second & 31u) << 5;
}
constexpr auto kMayStartWord = [] {
  std::array<bool, 1024> t{};
  for (const secretWord& w : kSecretWords) {
    t[pairBits(static_cast<unsigned char>(w.word[0]), static_cast<unsigned char>(w.word[1]))] = true;
  }
  return t;
}();

// For each pair of bytes that a secret word can start with (lower case,
// first byte in the low half), the words that start so (a bit per entry of
// kSecretWords), found by the first byte.
using wordSet = std::uint32_t;
static_assert(std::size(kSecretWords) <= 32);
struct pairEntry {
  std::uint16_t pair = 0;
  wordSet words = 0;
  // The third bytes of the words, by their low five bits as in
  // kMayStartWord: most pairs in a text go no further.
  std::uint32_t thirds = 0;
};
// "pa", "pw" and "pr"; "au", "ap" and "ac".
constexpr std::size_t kMaxPairsPerByte = 3;
struct pairTable {
  std::array<std::array<pairEntry, kMaxPairsPerByte>, 256> at{};
  // Every word found a place.
  bool whole = true;
};
constexpr pairTable kPairs = [] {
  pairTable t;
  for (std::size_t k = 0; k < std::size(kSecretWords); k++) {
    const std::string_view w = kSecretWords[k].word;
    const auto first = static_cast<unsigned char>(w[0]);
    const auto pair = static_cast<std::uint16_t>(first | static_cast<unsigned char>(w[1]) << 8);
    bool placed = false;
    for (pairEntry& e : t.at[first]) {
      if (e.words != 0 && e.pair != pair) continue;
      e.pair = pair;
      e.words |= static_cast<wordSet>(1u << k);
      e.thirds |= 1u << (static_cast<unsigned char>(w[2]) & 31u);
      placed = true;
      break;
    }
    t.whole = t.whole && placed;
  }
  return t;
}();
static_assert(kPairs.whole, "more pairs of first bytes than kMaxPairsPerByte");
constexpr const auto& kPairsAt = kPairs.at;

// The compound words (a bit per entry of kSecretWords).
constexpr wordSet kJointed = [] {
  wordSet t = 0;
  for (std::size_t k = 0; k < std::size(kSecretWords); k++) {
    if (kSecretWords[k].word.find('_') != std::string_view::npos) t |= static_cast<wordSet>(1u << k);
  }
  return t;
}();

// Where the word k, whose first two bytes b[0] and b[1] matched, ends in
// b[0, n); 0 when it does not stand there. Most tries fail at the third
// byte: a word of one piece is compared as it stands.
std::size_t wordEnd(const unsigned char* b, std::size_t n, std::size_t k) {
  const std::string_view w = kSecretWords[k].word;
  if ((kJointed & (1u << k)) == 0) {
    if (w.size() > n) return 0;
    std::size_t m = 2;
    while (m < w.size() && kLower[b[m]] == static_cast<unsigned char>(w[m])) m++;
    return m == w.size() ? m : 0;
  }
  std::size_t i = 2;
  for (std::size_t m = 2; m < w.size(); m++) {
    const auto c = static_cast<unsigned char>(w[m]);
    if (c == '_') {
      while (i < n && kJoint[b[i]]) i++;
    } else if (i < n && kLower[b[i]] == c) {
      i++;
    } else {
      return 0;
    }
  }
  return i;
}

// Calls found(k, begin, end) for the words of kSecretWords (by index k)
// that stand in the text, from the first byte on, until it returns false.
// The words of a place are tried in list order.
template <typename F>
void eachSecretWord(std::string_view text, F found) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n < 3) return;
  std::uint32_t first = b[0] & 31u;
  // Every word has three bytes or more.
  for (std::size_t i = 1; i + 1 < n; i++) {
    const std::uint32_t second = b[i] & 31u;
    const std::uint32_t bits = first | second << 5;
    first = second;
    if (!kMayStartWord[bits]) continue;
    const unsigned char* w = b + i - 1;
    const auto pair = static_cast<std::uint16_t>(kLower[w[0]] | kLower[w[1]] << 8);
    const std::uint32_t third = 1u << (w[2] & 31u);
    for (const pairEntry& e : kPairsAt[kLower[w[0]]]) {
      if (e.pair != pair || (e.thirds & third) == 0) continue;
      for (wordSet words = e.words; words != 0; words &= static_cast<wordSet>(words - 1)) {
        const auto k = static_cast<std::size_t>(std::countr_zero(words));
        if (const std::size_t end = wordEnd(w, n - i + 1, k); end != 0) {
          if (!found(k, i - 1, i - 1 + end)) return;
        }
      }
    }
  }
}

bool assignsACredential(std::string_view text, std::size_t begin, std::size_t end);

// The first word of kSecretWords in text from from on: its index (none:
// the size of kSecretWords) and where it stands.
struct wordAt {
  std::size_t k = std::size(kSecretWords);
  std::size_t begin = 0, end = 0;
};
[[gnu::noinline]] wordAt firstSecretWord(std::string_view text, std::size_t from) {
  wordAt w;
  eachSecretWord(text.substr(from), [&w, from](std::size_t k, std::size_t begin, std::size_t end) {
    w = {k, from + begin, from + end};
    return false;
  });
  return w;
}

// Whether a word of kSecretWords marks the text: one that marks a text
// wherever it stands, or one that ends an assigned credential's name. The
// look stops at the first word and goes on after it only for the second
// kind, which is rare: a look that did more at each word read every byte
// some 13 % slower.
bool holdsSecretWord(std::string_view text) {
  for (wordAt w = firstSecretWord(text, 0); w.k != std::size(kSecretWords); w = firstSecretWord(text, w.begin + 1)) {
    if (kSecretWords[w.k].marks || assignsACredential(text, w.begin, w.end)) return true;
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

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bytes of a word, as the token reader has them, and of a name before
// a number (a quoted name's closing quote among them).
constexpr auto kWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = (kLower[c] >= 'a' && kLower[c] <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
  }
  return t;
}();
constexpr auto kNameByte = [] {
  auto t = kWordByte;
  t['`'] = true;
  return t;
}();
bool wordByte(unsigned char c) { return kWordByte[c]; }

}  // namespace

// MySQL reads the sixth digit of /*!100000 as the body's and /*M!100500
// as a plain comment's body, yet they are the opening MariaDB reads, and a
// version cut short reads as another one. The opening is found from the
// body's start: right after "/*", or after the version's digits and a "!"
// or "M!" marker.
size_t internal::AfterCommentOpening(std::string_view text, size_t begin) {
  size_t k = begin;
  while (k > 0 && begin - k < 6 && digit(static_cast<unsigned char>(text[k - 1]))) k--;
  size_t open = std::string_view::npos;
  if (k == begin && begin >= 2 && text.substr(begin - 2, 2) == "/*") {
    open = begin - 2;
  } else if (k >= 3 && text[k - 1] == '!' && text.substr(k - 3, 2) == "/*") {
    open = k - 3;
  } else if (k >= 4 && text.substr(k - 2, 2) == "M!" && text.substr(k - 4, 2) == "/*") {
    open = k - 4;
  }
  return open == std::string_view::npos ? begin : std::max(begin, internal::CommentOpeningEnd(text, open));
}

size_t internal::NumberEnd(std::string_view text, size_t i) {
  const size_t n = text.size();
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  auto at = [&](size_t k) -> unsigned char { return k < n ? b[k] : 0; };
  // A byte some character set reads as white space may stand before a
  // number (latin1's no-break space).
  if (i > 0 && ((kNameByte[b[i - 1]] && !internal::IsBlankInSomeSet(b[i - 1])) ||
                (i > 1 && b[i - 1] == '.' && kNameByte[b[i - 2]]))) {
    return i;
  }
  size_t j = i;
  // Most numbers are digits alone, before neither a word byte nor a point
  // (the secret rule's scan asks this of every number of every text).
  while (j < n && digit(b[j])) j++;
  if (j > i && (j == n || (!kWordByte[b[j]] && b[j] != '.'))) return j;
  j = i;
  while (wordByte(at(j))) j++;
  if (numberLiteral(text.substr(i, j - i))) return j;
  j = i;
  size_t digits = 0;
  for (; digit(at(j)); j++) digits++;
  const bool point = at(j) == '.';
  if (point) {
    for (j++; digit(at(j)); j++) digits++;
  }
  if (digits == 0) return i;
  bool exponent = false;
  if (kLower[at(j)] == 'e') {
    size_t k = j + 1;
    if (at(k) == '+' || at(k) == '-') k++;
    if (digit(at(k))) {
      while (digit(at(k))) k++;
      j = k;
      exponent = true;
    }
  }
  // The server ends a number with a point or an exponent where its digits
  // end (1.5e is 1.5 and a name, 1e5x is 1e5 and the name x), and any
  // number at a byte a character set reads as white space; digits that run
  // on into a word make a name (12abc).
  if (!point && !exponent && wordByte(at(j)) && !internal::IsBlankInSomeSet(at(j))) return i;
  return j;
}

namespace {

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

// A comment's whole body, the white space around it aside, so that its
// markers keep the text's shape. People write passwords into comments
// (-- password: x), quoted or not, and a comment's words are no statement
// to read.
void commentBody(std::string_view text, const RawToken& c, std::vector<span>& out) {
  auto blank = [&](size_t k) { return static_cast<unsigned char>(text[k]) <= 0x20 || text[k] == 0x7f; };
  size_t begin = std::min(internal::AfterCommentOpening(text, c.begin), c.end);
  size_t end = c.end;
  while (begin < end && blank(begin)) begin++;
  while (end > begin && blank(end - 1)) end--;
  if (begin < end) out.push_back({begin, end});
}

// The literals of the text as the server reads it under the reading. A
// server's own text (statement false) keeps its figures and what follows
// its '#' or "--": only its quoted parts and 0x and 0b numbers are
// literals, in comments too.
void literals(std::string_view text, const RawReading& reading, bool statement, std::vector<span>& out) {
  size_t numberTo = 0;  // a number spans several tokens (1.5e-3)
  for (const RawToken& t : RawTokensAndComments(text, reading)) {
    switch (t.kind) {
      case Kind::kQuoted:
        if (text[t.begin] != '`') out.push_back({t.begin, t.end});
        break;
      case Kind::kWord:
      case Kind::kOther:
        if (!statement) {
          if (t.kind == Kind::kWord && numberLiteral(t.In(text))) out.push_back({t.begin, t.end});
          break;
        }
        if (t.begin < numberTo) break;
        if (const size_t end = internal::NumberEnd(text, t.begin); end != t.begin) {
          out.push_back({t.begin, end});
          numberTo = end;
        }
        break;
      case Kind::kComment:
        if (statement) {
          commentBody(text, t, out);
        } else {
          quotedInComment(text, t, reading.backslashEscapes, out);
        }
        break;
    }
  }
}

// Settings about passwords whose names end as a credential's do.
constexpr std::string_view kPasswordSettings[] = {
    "disconnect_on_expired_password",
    "log_builtin_as_identified_by_password",
    "old_passwords",
    "secure_auth",
};
// Credentials whose names end otherwise: handlersocket's write password,
// the S3 engine's and the Vault keyring's secrets.
constexpr std::string_view kCredentialsNamedOtherwise[] = {
    "handlersocket_plain_secret_wr",
    "keyring_hashicorp_secret_id",
    "s3_secret_key",
};

bool sameName(std::string_view a, std::string_view lowerB) {
  return a.size() == lowerB.size() &&
         std::equal(a.begin(), a.end(), lowerB.begin(), [](char x, char y) { return lower(x) == y; });
}

// Whether the word at begin stands as a word of its own.
bool standsAlone(std::string_view text, std::size_t begin) {
  if (begin == 0) return false;
  const auto before = static_cast<unsigned char>(text[begin - 1]);
  return kJoint[before] || (text[begin] >= 'A' && text[begin] <= 'Z' && before >= 'a' && before <= 'z');
}

// A quoted name's most bytes: 64 characters of up to four bytes.
constexpr std::size_t kMaxQuotedName = 256;

bool blankInSomeSet(unsigned char c) { return c <= 0x20 || internal::IsBlankInSomeSet(c); }

// Where a statement goes on from a "/*" or "*/" at i (i when none stands
// there): past a plain comment ("/* */", to the text's end when it is not
// closed), past only the opening of an executable one (its body is
// statement text: SET GLOBAL x /*!100000 = '...' */), and past the "*/"
// that closes one.
std::size_t pastBlockComment(std::string_view text, std::size_t i) {
  if (text.substr(i, 2) == "*/") return i + 2;
  if (text.substr(i, 2) != "/*") return i;
  const std::size_t opening = internal::CommentOpeningEnd(text, i);
  if (opening > i + 2) return opening;  // an executable comment's marker and version
  const std::size_t close = text.find("*/", opening);
  return close == std::string_view::npos ? text.size() : close + 2;
}

// Where the line of a "#" or "--" comment at i ends: past its line feed.
std::size_t pastLine(std::string_view text, std::size_t i) {
  const std::size_t eol = text.find('\n', i);
  return eol == std::string_view::npos ? text.size() : eol + 1;
}

// Where a statement goes on from i past white space and comments: "/* */"
// comments, the opening and closing of executable ones (pastBlockComment),
// and "#" and "--" comments to the line's end, a "--" before any byte that
// starts one in some reading.
std::size_t pastBlanksAndComments(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(text[k]) : 0; };
  while (i < n) {
    const unsigned char c = at(i);
    if (blankInSomeSet(c)) {
      i++;
    } else if (const std::size_t past = pastBlockComment(text, i); past != i) {
      i = past;
    } else if (c == '#' || (c == '-' && at(i + 1) == '-' && (i + 2 >= n || at(i + 2) <= 0x20 || at(i + 2) >= 0x7f ||
                                                           at(i + 2) == '?'))) {
      i = pastLine(text, i);
    } else {
      return i;
    }
  }
  return n;
}

// Whether the word at [begin, end), a name's last word of kSecretWords,
// ends a name that names a credential (NamesACredential) to which a value
// is assigned, or with which one is compared: '=' or ':=' follows, over
// white space and comments. So every spelling of SET (GLOBAL, SESSION,
// PERSIST, @@global., a user's @variable, MariaDB's SET STATEMENT ... FOR,
// several in one list), SELECT @v := ..., UPDATE ... SET col = ... and
// WHERE col = ... alike; quoted names too (`wsrep_sst_auth`, @'sstAuth',
// "x" under ANSI_QUOTES). An unquoted name is what follows its last '.'
// (@@global.wsrep_sst_auth, t.sst_auth): each word is then read back once,
// whatever the text.
bool assignsACredential(std::string_view text, std::size_t begin, std::size_t end) {
  const std::size_t n = text.size();
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t from = begin;
  std::size_t after = end;
  const unsigned char q = end < n ? b[end] : 0;
  if (q == '`' || q == '"' || q == '\'') {
    const std::size_t lo = begin > kMaxQuotedName ? begin - kMaxQuotedName : 0;
    const std::size_t open = text.substr(lo, begin - lo).rfind(static_cast<char>(q));
    if (open == std::string_view::npos) return false;
    from = lo + open + 1;
    after = end + 1;
  } else {
    // A word inside a name ends none.
    if (end < n && internal::IsWordByte(b[end]) && !internal::IsBlankInSomeSet(b[end])) return false;
    while (from > 0 && internal::IsWordByte(b[from - 1]) && !internal::IsBlankInSomeSet(b[from - 1])) from--;
  }
  if (!NamesACredential(text.substr(from, end - from))) return false;
  const std::size_t i = pastBlanksAndComments(text, after);
  return i < n && (b[i] == '=' || (b[i] == ':' && i + 1 < n && b[i + 1] == '='));
}

}  // namespace

bool NamesACredential(std::string_view name) {
  // The server's own names, bar a scope or key cache before them.
  const std::string_view own = name.substr(name.rfind('.') + 1);
  auto listed = [own](const auto& names) {
    return std::any_of(std::begin(names), std::end(names), [own](std::string_view x) { return sameName(own, x); });
  };
  if (listed(kCredentialsNamedOtherwise)) return true;
  if (listed(kPasswordSettings)) return false;
  const std::size_t n = name.size();
  bool named = false;
  eachSecretWord(name, [&](std::size_t k, std::size_t begin, std::size_t end) {
    const secretWord& w = kSecretWords[k];
    if (w.alone) {
      named = w.credential && end == n && standsAlone(name, begin);
    } else {
      named = w.credential && (end == n || (end + 1 == n && lower(name[end]) == 's'));
    }
    return !named;
  });
  return named;
}

bool MayCarrySecrets(std::string_view text) {
  // The placeholders stand where the agent hid what it could not vouch
  // for: their word is the agent's, not the statement's, and the text was
  // judged before it was hidden. So what a source kept of a statement it
  // hid in part is judged by its own words, as any text is. One a cut at
  // the text's end left without its '>' is one too (a digest reads a text
  // up to its length limit).
  constexpr std::string_view kCutPlaceholder = kURLSecretPlaceholder.substr(0, kURLSecretPlaceholder.size() - 1);
  if (text.find(kURLSecretPlaceholder) != std::string_view::npos || text.ends_with(kCutPlaceholder)) [[unlikely]] {
    std::string own(text);
    for (size_t at = own.find(kURLSecretPlaceholder); at != std::string::npos;
         at = own.find(kURLSecretPlaceholder, at)) {
      own.replace(at, kURLSecretPlaceholder.size(), kURLSecretPlaceholder.size(), ' ');
    }
    if (own.ends_with(kCutPlaceholder)) {
      own.replace(own.size() - kCutPlaceholder.size(), kCutPlaceholder.size(), kCutPlaceholder.size(), ' ');
    }
    return MayCarrySecrets(own);
  }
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

std::string internal::HideByReadings(std::string_view text, bool statement) {
  // A literal in any reading the server may have made of the text is one;
  // a text with too many readings to list is all literal.
  const auto readings = RawReadings(text);
  if (!readings) return std::string(kSecretPlaceholder);
  std::vector<span> spans;
  for (const RawReading& r : *readings) literals(text, r, statement, spans);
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

bool internal::URLPasswordCursor::next() {
  if (done_) return false;
  eachURLPassword(text_.substr(at_), [&](TextSpan p) {
    begin_ = at_ + p.Begin;
    end_ = at_ + p.End;
    have_ = true;
    return false;
  });
  if (!have_) {
    at_ = text_.size();
    done_ = true;
    return false;
  }
  // The next search starts past this URL's run of bytes.
  size_t run = end_;
  while (run < text_.size() && static_cast<unsigned char>(text_[run]) > 0x20) run++;
  at_ = run;
  return true;
}

// The scan reads a text of any length once; a text whose settings are too
// many to list is all literal.
std::string HideLiterals(std::string_view text) {
  auto hidden = internal::HideByScan(text);
  return hidden ? std::move(*hidden) : std::string(kSecretPlaceholder);
}

std::string HideQuotedLiterals(std::string_view text) { return internal::HideByReadings(text, false); }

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

std::string HidePrinted(std::string_view text) {
  const size_t first = text.find_first_of("'\"");
  const size_t last = text.find_last_of("'\"");
  const size_t quotedEnd = first == std::string_view::npos ? text.size() : last == first ? text.size() : last + 1;
  std::string out;
  out.reserve(text.size());
  // The numbers of text[from, to), which holds no quote.
  auto unquoted = [&](size_t from, size_t to) {
    size_t at = from;
    for (size_t i = from; i < to;) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '`') {  // a name, whatever it holds
        const size_t close = text.find('`', i + 1);
        i = close == std::string_view::npos || close >= to ? to : close + 1;
        continue;
      }
      if (c == '/' && i + 1 < to && text[i + 1] == '*') {  // a comment's opening, its version too
        i = std::min(internal::CommentOpeningEnd(text.substr(0, to), i), to);
        continue;
      }
      const size_t end = digit(c) || c == '.' ? std::min(internal::NumberEnd(text.substr(0, to), i), to) : i;
      if (end != i) {
        out.append(text.substr(at, i - at));
        out.append(kSecretPlaceholder);
        at = i = end;
        continue;
      }
      if (!wordByte(c) || internal::IsBlankInSomeSet(c)) {
        i++;
        continue;
      }
      while (i < to && wordByte(static_cast<unsigned char>(text[i])) &&
             !internal::IsBlankInSomeSet(static_cast<unsigned char>(text[i]))) {
        i++;
      }
    }
    out.append(text.substr(at, to - at));
  };
  if (first == std::string_view::npos) {
    unquoted(0, text.size());
    return out;
  }
  unquoted(0, first);
  out.append(kSecretPlaceholder);
  unquoted(quotedEnd, text.size());
  return out;
}

namespace {

// The tokens of a text that hold a secret word, asked in the tokens'
// order. The words are looked for once over the whole text, so a word
// whose halves stand in two tokens (api key, api-key) marks the token its
// last half ends in; a word that marks a text only as the end of a name
// (AUTH, FILEKEY) marks a token that NamesACredential.
class secretTokens {
 public:
  explicit secretTokens(std::string_view text) : text_(text), next_(firstSecretWord(text, 0)) {}

  // Whether text[begin, end) holds a secret word; name is the token read as
  // a name (a backquoted one without its quotes). Tokens are asked in the
  // text's order, none overlapping one asked before.
  bool Holds(std::size_t begin, std::size_t end, std::string_view name) {
    bool marks = pending_ > begin && pending_ <= end;
    bool endsName = false;
    for (; next_.k != std::size(kSecretWords) && next_.begin < end; next_ = firstSecretWord(text_, next_.begin + 1)) {
      if (next_.end <= begin) continue;  // in what no token was asked of: placeholders, comments
      const bool wherever = kSecretWords[next_.k].marks;
      if (next_.end > end) {
        if (wherever) pending_ = std::max(pending_, next_.end);
      } else if (wherever) {
        marks = true;
      } else {
        endsName = true;
      }
    }
    return marks || (endsName && NamesACredential(name));
  }

 private:
  std::string_view text_;
  wordAt next_;
  std::size_t pending_ = 0;  // where a word that spans tokens ends
};

// What may stand between a secret word and its value: a name's value is
// assigned, compared, passed or introduced by these (IDENTIFIED BY,
// IDENTIFIED VIA plugin, SET PASSWORD FOR, token IS, secret LIKE,
// Authorization: Bearer). Lower case.
constexpr std::string_view kOperators[] = {":=", "=>", "<=>", "<>", "!=", "==", "=", ":", "("};
constexpr std::string_view kConnectiveWords[] = {"by", "as", "to", "for", "with", "using", "via", "is", "like"};
// After a value, these introduce another one that belongs with it: a plugin
// name is followed by its password or hash (IDENTIFIED WITH ed25519 AS
// ..., IDENTIFIED VIA ed25519 USING ...).
constexpr std::string_view kChainingWords[] = {"by", "as", "using"};
// Words that plainly are no value, so what stands before them is no name
// of a secret (SELECT password FROM t, WHERE token IS NULL). AS, which may
// stand here too, is read as a connective first.
constexpr std::string_view kNoValues[] = {
    "from",  "where", "and", "or",    "not",    "null", "in",   "into", "values", "set",    "order",
    "group", "limit", "join", "on",   "union", "select", "then", "else", "end",    "when", "having",
};

template <std::size_t N>
bool oneOf(std::string_view word, const std::string_view (&lowerWords)[N]) {
  return std::any_of(std::begin(lowerWords), std::end(lowerWords),
                     [word](std::string_view w) { return sameName(word, w); });
}

// The end of the quoted part (`name`, '...', "...") that opens at i: past
// its closing quote, a doubled one being inside; the text's end when it is
// not closed.
std::size_t quotedEnd(std::string_view text, std::size_t i) {
  const char q = text[i];
  for (std::size_t j = i + 1;; j += 2) {
    j = text.find(q, j);
    if (j == std::string_view::npos) return text.size();
    if (j + 1 == text.size() || text[j + 1] != q) return j + 1;
  }
}

// The end of a placeholder that starts at i: the agent's own, or the
// caller's; i when none does.
std::size_t placeholderEnd(std::string_view text, std::size_t i, std::string_view placeholder) {
  const std::string_view rest = text.substr(i);
  for (std::string_view p : {kSecretPlaceholder, kURLSecretPlaceholder, placeholder}) {
    if (!p.empty() && rest.starts_with(p)) return i + p.size();
  }
  return i;
}

// Where a "#" or "--" comment at i ends; i when none starts there. Stricter
// than the server's reading: a value may start with such bytes ("#pw",
// "--pw"), while HideLiterals leaves a comment's marker before a blank or
// its body's placeholder.
std::size_t pastLineComment(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  auto blankAt = [&](std::size_t k) { return k >= n || static_cast<unsigned char>(text[k]) <= 0x20; };
  if (text[i] == '#' && (blankAt(i + 1) || text.substr(i + 1).starts_with(kSecretPlaceholder))) {
    return pastLine(text, i);
  }
  if (text.substr(i, 2) == "--" && blankAt(i + 2)) return pastLine(text, i);
  return i;
}

// Past the comment at i; i when none starts there.
std::size_t pastComment(std::string_view text, std::size_t i) {
  const std::size_t past = pastBlockComment(text, i);
  return past != i ? past : pastLineComment(text, i);
}

std::size_t wordEndFrom(std::string_view text, std::size_t i) {
  while (i < text.size() && wordByte(static_cast<unsigned char>(text[i]))) i++;
  return i;
}

struct connectives {
  std::size_t end = 0;
  bool chain = false;  // one of kChainingWords is among them
};

// Past white space (line breaks too), comments, kOperators and
// kConnectiveWords from i.
connectives pastConnectives(std::string_view text, std::size_t i) {
  connectives out;
  const std::size_t n = text.size();
  while (i < n) {
    if (static_cast<unsigned char>(text[i]) <= 0x20) {
      i++;
      continue;
    }
    if (const std::size_t past = pastComment(text, i); past != i) {
      i = past;
      continue;
    }
    const std::string_view rest = text.substr(i);
    const auto op = std::find_if(std::begin(kOperators), std::end(kOperators),
                                 [rest](std::string_view o) { return rest.starts_with(o); });
    if (op != std::end(kOperators)) {
      i += op->size();
      continue;
    }
    const std::size_t end = wordEndFrom(text, i);
    const std::string_view word = text.substr(i, end - i);
    if (word.empty() || !oneOf(word, kConnectiveWords)) break;
    out.chain = out.chain || oneOf(word, kChainingWords);
    i = end;
  }
  out.end = i;
  return out;
}

// The bytes that end a value that is neither quoted nor a name.
constexpr auto kValueEnd = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c <= 0x20; c++) t[c] = true;
  for (unsigned char c : {',', ';', '(', ')', '\'', '"', '`'}) t[c] = true;
  return t;
}();

// The value that starts at i: a quoted part or name whole, or a run of bytes
// up to kValueEnd (Cnry-x.y/z+w, pw_?x in a digest); empty where what
// stands there is a placeholder already, plainly no value, or nothing.
TextSpan valueAt(std::string_view text, std::size_t i, std::string_view placeholder) {
  const std::size_t n = text.size();
  if (i >= n || placeholderEnd(text, i, placeholder) != i) return {i, i};
  if (text[i] == '`' || text[i] == '\'' || text[i] == '"') return {i, quotedEnd(text, i)};
  std::size_t end = i;
  while (end < n && !kValueEnd[static_cast<unsigned char>(text[end])]) end++;
  const std::string_view value = text.substr(i, end - i);
  if (value == "?" || value == kURLSecretPlaceholder || value == placeholder || oneOf(value, kNoValues)) {
    return {i, i};
  }
  return {i, end};
}

// A token read as a name: a quoted one without its quotes.
std::string_view asName(std::string_view text, TextSpan t) {
  std::string_view token = text.substr(t.Begin, t.End - t.Begin);
  if (token.empty() || (token[0] != '`' && token[0] != '\'' && token[0] != '"')) return token;
  token.remove_prefix(1);
  if (!token.empty() && token.back() == text[t.Begin]) token.remove_suffix(1);
  return token;
}

}  // namespace

// Read once from start to end. A value hidden is asked, as a token, whether
// it holds a secret word itself (IDENTIFIED WITH caching_sha2_password BY
// ...; SET PASSWORD = PASSWORD(...)); either way the read goes on after it,
// so the values replaced come in the text's order, none overlapping
// another, and each byte is read a bounded number of times.
std::string HideValuesAfterSecretWords(std::string_view text, std::string_view placeholder) {
  if (!MayCarrySecrets(text)) return std::string(text);
  const std::size_t n = text.size();
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  auto hide = [&](TextSpan v) {
    out.append(text.substr(copied, v.Begin - copied));
    out.append(placeholder);
    copied = v.End;
  };
  secretTokens secrets(text);
  for (std::size_t i = 0; i < n;) {
    if (const std::size_t past = placeholderEnd(text, i, placeholder); past != i) {
      i = past;
      continue;
    }
    if (const std::size_t past = pastComment(text, i); past != i) {
      i = past;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    TextSpan token{i, i};
    if (c == '`') {
      token.End = quotedEnd(text, i);
    } else if (wordByte(c)) {
      token.End = wordEndFrom(text, i);
    } else {
      i++;
      continue;
    }
    if (!secrets.Holds(token.Begin, token.End, asName(text, token))) {
      i = token.End;
      continue;
    }
    connectives after = pastConnectives(text, token.End);
    for (;;) {
      const TextSpan value = valueAt(text, after.end, placeholder);
      if (value.Begin == value.End) break;
      hide(value);
      const bool holds = secrets.Holds(value.Begin, value.End, asName(text, value));
      after = pastConnectives(text, value.End);
      if (!holds && !after.chain) break;
    }
    i = after.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace bw::core::sqltext
