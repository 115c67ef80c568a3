#include "core/digest/mysql/mysql.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sqltext/literal_scan_internal.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"

namespace bw::core::digest::mysql {

namespace {

// What each literal of a text with ambiguous literals becomes before it is
// digested: the scanner makes "?" of it whatever surrounds it. A lone quote
// that opens a literal at the very end stays as it is, so that no text
// grows.
constexpr std::string_view kLiteral = "''";

// The '...' and "..." literals of a text under one reading, one at a time.
class literalReader {
 public:
  literalReader(std::string_view text, bool backslashEscapes) : text_(text), tokens_(text, backslashEscapes) {}

  // The next literal; nothing at the end of the text.
  std::optional<sqltext::TextSpan> Next() {
    sqltext::RawToken t;
    while (tokens_.Next(t)) {
      if (t.kind != sqltext::RawToken::Kind::kQuoted) continue;
      if (text_[t.begin] != '`') return sqltext::TextSpan{t.begin, t.end};
      if (t.In(text_).find('\\') != std::string_view::npos) nameWithBackslash_ = true;
    }
    return std::nullopt;
  }
  // Whether a backquoted name read so far holds a backslash. The scanner
  // reads it as an escape there too, where the server never does: such a
  // name runs on in the digest, literals and all, up to the next backquote.
  bool NameWithBackslash() const { return nameWithBackslash_; }

 private:
  std::string_view text_;
  sqltext::RawTokenReader tokens_;
  bool nameWithBackslash_ = false;
};

// Whether the scanner's reading of the text can leave a literal of the
// server's as words: the two readings put the literals in different
// places, or a backquoted name holds a backslash.
bool ambiguous(std::string_view text) {
  literalReader escaped(text, true), plain(text, false);
  for (;;) {
    const std::optional<sqltext::TextSpan> a = escaped.Next(), b = plain.Next();
    if (a != b) return true;
    if (!a) return escaped.NameWithBackslash();
  }
}

// The two readings of a backslash inside quotes: the scanner's, and the
// server's under NO_BACKSLASH_ESCAPES.
const std::vector<sqltext::RawReading>& backslashReadings() {
  static const std::vector<sqltext::RawReading> readings = {sqltext::RawReading{.backslashEscapes = true},
                                                            sqltext::RawReading{.backslashEscapes = false}};
  return readings;
}

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// Whether a byte of w is zero.
constexpr bool zeroByte(std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }

// Whether the text holds a byte that inWord finds in the eight bytes it
// reads at a time (inByte: in the bytes past the last eight). Not memchr:
// callers digest a text they have just copied, and memchr's wide aligned
// loads straddle the copy's stores, which the processor cannot forward;
// the stall cost the OLTP digests some 12 %, eight-byte loads about 2 %.
template <typename Word, typename Byte>
bool holdsByte(std::string_view text, Word inWord, Byte inByte) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (inWord(w)) return true;
  }
  for (; i < n; i++) {
    if (inByte(static_cast<unsigned char>(p[i]))) return true;
  }
  return false;
}

// Whether the text holds a backslash.
bool hasBackslash(std::string_view text) {
  return holdsByte(
      text, [](std::uint64_t w) { return zeroByte(w ^ (kOnes * '\\')); }, [](unsigned char c) { return c == '\\'; });
}

// Whether a backslash stands right before a quote (', " or `). Only then
// can the readings disagree: a backslash moves the end of a literal only by
// escaping the quote after it, and the scanner runs a backquoted name on
// only past a backslash before its closing backquote. One memchr per
// backslash.
bool backslashBeforeQuote(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) != nullptr) {
    if (++p == end) return false;
    if (*p == '\'' || *p == '"' || *p == '`') return true;
  }
  return false;
}

// The scanner reads a backslash inside quotes as an escape, the server only
// outside NO_BACKSLASH_ESCAPES, a mode of the session that a digest's text
// does not show. Where the readings disagree on where the literals are, a
// literal of the other reading can reach the digest as words: the password
// of "IDENTIFIED BY 'x\', b IDENTIFIED BY 'pw'" under NO_BACKSLASH_ESCAPES.
// For a text that may carry a secret (its words say so, or its source cut
// it: the word may have stood in the end left out), the digest is then
// taken of the text with the union of both readings' literals replaced;
// nothing otherwise. seen: the bytes of text that the scanner reads.
[[gnu::noinline]] std::optional<DigestResult> digestHidden(const std::string& text, std::string_view seen,
                                                          SqlDigestFlags flags,
                                                          std::initializer_list<std::string_view> delimiters,
                                                          bool cut) {
  if (!backslashBeforeQuote(seen) || !(cut || sqltext::MayCarrySecrets(seen)) || !ambiguous(seen)) return std::nullopt;
  // The tail is dropped with the bytes of the hidden literals, so the scanner
  // cannot read on into literals nobody looked at.
  std::string replaced = sqltext::internal::QuotedLiteralsReplaced(seen, kLiteral, backslashReadings());
  DigestResult r = core::digest::Digest(std::move(replaced), flags, delimiters);
  if (seen.size() < text.size()) r.Truncated = true;
  return r;
}

// Whether the text holds a byte from 0x7F up or a '?': every place
// another character set reads apart, or where performance_schema put a '?'
// for a byte, holds one.
bool hasHighOrQuestion(std::string_view text) {
  return holdsByte(
      text,
      [](std::uint64_t w) {
        return (w & kHighs) != 0 || zeroByte(w ^ (kOnes * '?')) || zeroByte(w ^ (kOnes * 0x7f));
      },
      [](unsigned char c) { return c >= 0x7f || c == '?'; });
}

// A text whose bytes other character sets read apart, or that
// performance_schema shows with a '?' for a byte ("--?", "?\\", "?`"),
// may put a literal of the server's where the scanner reads words: for a
// text that may carry a secret (or cut, as above), the digest is taken of
// the text with the literals of every reading replaced
// (sqltext::internal::QuotedLiteralsReplaced).
[[gnu::noinline]] std::optional<DigestResult> digestOfEveryReading(const std::string& text, std::string_view seen,
                                                                  SqlDigestFlags flags,
                                                                  std::initializer_list<std::string_view> delimiters,
                                                                  bool cut) {
  if (!sqltext::internal::HasPlacesReadBothWays(seen) || !(cut || sqltext::MayCarrySecrets(seen))) return std::nullopt;
  std::optional<std::string> replaced = sqltext::internal::QuotedLiteralsReplaced(seen, kLiteral);
  if (!replaced) return std::nullopt;
  DigestResult r = core::digest::Digest(std::move(*replaced), flags, delimiters);
  if (seen.size() < text.size()) r.Truncated = true;
  return r;
}

DigestResult digest(std::string&& text, SqlDigestFlags flags, std::initializer_list<std::string_view> delimiters,
                    bool cut) {
  // Only the bytes the scanner reads are looked at: the rest never reaches
  // the digest, and a bulk INSERT of megabytes costs no more than before.
  const std::string_view seen = std::string_view(text).substr(0, ScannedLength(text.size(), flags));
  // Most texts hold no backslash and no such byte: they are digested as
  // they are. Every reading covers both backslash readings too.
  if (hasHighOrQuestion(seen)) {
    if (std::optional<DigestResult> r = digestOfEveryReading(text, seen, flags, delimiters, cut)) return std::move(*r);
  }
  if (hasBackslash(seen)) {
    if (std::optional<DigestResult> r = digestHidden(text, seen, flags, delimiters, cut)) return std::move(*r);
  }
  return core::digest::Digest(std::move(text), flags, delimiters);
}

}  // namespace

DigestResult Digest(std::string text, std::initializer_list<std::string_view> delimiters) {
  return digest(std::move(text), kFlags, delimiters, false);
}

DigestResult DigestOfCut(std::string text, std::initializer_list<std::string_view> delimiters) {
  return digest(std::move(text), kFlags, delimiters, true);
}

DigestResult TweakedDigest(std::string text, SqlDigestFlags add, SqlDigestFlags remove,
                           std::initializer_list<std::string_view> delimiters) {
  return digest(std::move(text), (kFlags | add) & ~remove, delimiters, false);
}

}  // namespace bw::core::digest::mysql
