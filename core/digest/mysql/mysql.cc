#include "core/digest/mysql/mysql.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/sqltext/literal_scan_internal.h"
#include "core/sqltext/raw_tokens.h"
#include "core/sqltext/secrets.h"

namespace bw::core::digest::mysql {

namespace {

// What each run of hidden literals and comment bodies becomes before the
// text is digested: the scanner makes "?" of it whatever surrounds it, or
// drops it with the comment around it. A lone quote that opens a literal at
// the very end stays as it is, so that no text grows.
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
// server's as words: the two backslash readings put the literals in
// different places, or a backquoted name holds a backslash. (ANSI_QUOTES
// reads "..." apart from the scanner only where a backslash escapes its
// closing quote, which NO_BACKSLASH_ESCAPES reads apart too.)
bool ambiguous(std::string_view text) {
  literalReader escaped(text, true), plain(text, false);
  for (;;) {
    const std::optional<sqltext::TextSpan> a = escaped.Next(), b = plain.Next();
    if (a != b) return true;
    if (!a) return escaped.NameWithBackslash();
  }
}

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// Nonzero when a byte of w is zero.
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The bytes a text holds at which a reading of the server's may part from
// the scanner's (digestHidden): a backslash, a '!', a NUL byte, one from
// 0x7F up or a '?'. Most texts hold none and are digested as they are.
struct partingBytes {
  bool backslash = false;
  bool bang = false;
  bool nul = false;
  bool other = false;  // from 0x7F up, or a '?'

  bool Any() const { return backslash || bang || nul || other; }
};
// Eight bytes at a time, with no branch but the loop's. Not memchr:
// callers digest a text they have just copied, and memchr's wide aligned
// loads straddle the copy's stores, which the processor cannot forward;
// the stall cost the OLTP digests some 12 %, eight-byte loads about 2 %.
partingBytes partingBytesOf(std::string_view text) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::uint64_t backslash = 0, bang = 0, nul = 0, other = 0;
  const auto any = [&](std::uint64_t w) {
    backslash |= zeroBytes(w ^ (kOnes * '\\'));
    bang |= zeroBytes(w ^ (kOnes * '!'));
    nul |= zeroBytes(w);
    other |= (w & kHighs) | zeroBytes(w ^ (kOnes * '?')) | zeroBytes(w ^ (kOnes * 0x7f));
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any(w);
  }
  // The last bytes as a word padded with blanks, which are none of them.
  std::uint64_t w = kOnes * ' ';
  if (i < n) std::memcpy(&w, p + i, n - i);
  any(w);
  return {backslash != 0, bang != 0, nul != 0, other != 0};
}

// Whether a backslash stands right before a quote (', " or `). Only then
// can the backslash readings disagree: a backslash moves the end of a
// literal only by escaping the quote after it (in "..." it does not under
// ANSI_QUOTES, as under NO_BACKSLASH_ESCAPES), and the scanner runs a
// backquoted name on only past a backslash before its closing backquote.
// One memchr per backslash.
bool backslashBeforeQuote(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) != nullptr) {
    if (++p == end) return false;
    if (*p == '\'' || *p == '"' || *p == '`') return true;
  }
  return false;
}

// Whether a backslash stands right before a backquote (searched from the
// backquotes, the rarer of the two).
bool backslashBeforeBackquote(std::string_view text) {
  for (std::size_t k = text.find('`', 1); k != std::string_view::npos; k = text.find('`', k + 1)) {
    if (text[k - 1] == '\\') return true;
  }
  return false;
}

// Where the text's first executable comment ("/*!", "/*M!") opens; npos
// when it holds none.
std::size_t executableComment(std::string_view text) {
  for (std::size_t at = text.find("/*"); at != std::string_view::npos; at = text.find("/*", at + 2)) {
    if (text.substr(at + 2, 1) == "!" || text.substr(at + 2, 2) == "M!") return at;
  }
  return std::string_view::npos;
}

// Whether the server's readings of the text and the scanner's may put
// literals, names or comments apart at bytes the text holds, whatever its
// quotes: a place another character set reads apart or where a '?' stands
// for another byte (sqltext::internal::HasPlacesReadBothWays), a NUL byte
// (which ends a line comment for the server, not for the scanner), or an
// executable comment (the scanner runs "/*!" with five digits from 10000 to
// 89999 and a blank, and takes any other for a comment; MariaDB runs
// "/*M!" and six-digit versions up to its own, and skips MySQL's 50700 to
// 99999, so a quote or "*/" in such a body moves literals: MariaDB 10.11
// reads 'pw' as a literal in SELECT 1 /*!50701 ' */, 'pw' and in SELECT 1
// /*!100000 'a*/', 'pw' */, the scanner as a word in both).
bool partsAtBytes(std::string_view text, const partingBytes& bytes) {
  return (bytes.other && sqltext::internal::HasPlacesReadBothWays(text)) || bytes.nul ||
         (bytes.bang && executableComment(text) != std::string_view::npos);
}

// The scanner reads a text as one reading does: backslash escapes on,
// double quotes around strings, UTF-8, executable comments its own way. A
// session may read it otherwise (NO_BACKSLASH_ESCAPES, ANSI_QUOTES, another
// character set, a server's version), and a text does not say which. Where
// those readings put literals, names or comments elsewhere than the
// scanner, a literal of the statement as it ran, or a comment's words,
// can reach the digest as words: the scanner reads UPDATE t AS "a\" SET
// note = 'x' /* " it's a note: password = 'pw' */, ... of an ANSI_QUOTES
// session as "update t as ? it?pw?". For a text that may carry a secret (its words say so, or its
// source cut it: the word may have stood in the end left out), the digest
// is then taken of the text with the literals and comment bodies of every
// reading replaced (sqltext::internal::LiteralsAndCommentsReplaced); nothing
// otherwise. A "/* */" comment that every reading reads alike stays, with
// its tags (the agent's own among them), unless the scanner may not read it
// as one: where a backslash stands before a backquote it may run a name on
// through it and copy it, and where "*/*" stands it takes the first two
// bytes for a comment's end, whatever follows.
// seen: the bytes of text that the scanner reads.
[[gnu::noinline]] std::optional<DigestResult> digestHidden(const std::string& text, std::string_view seen,
                                                          const partingBytes& bytes, SqlDigestFlags flags,
                                                          std::initializer_list<std::string_view> delimiters,
                                                          bool cut) {
  const bool atBytes = partsAtBytes(seen, bytes);
  if (!atBytes && !(bytes.backslash && backslashBeforeQuote(seen))) return std::nullopt;
  if (!(cut || sqltext::MayCarrySecrets(seen))) return std::nullopt;
  if (!atBytes && !ambiguous(seen)) return std::nullopt;
  const bool keepShared = !backslashBeforeBackquote(seen) && seen.find("*/*") == std::string_view::npos;
  // The tail is dropped with the bytes of the hidden parts, so the scanner
  // cannot read on into literals nobody looked at.
  std::optional<std::string> replaced = sqltext::internal::LiteralsAndCommentsReplaced(seen, kLiteral, keepShared);
  bool truncated = seen.size() < text.size();
  if (!replaced) {
    // Too many comment versions to list the readings: the text counts up
    // to its first executable comment, as one cut there (before it, the
    // readings differ in the settings alone, which can always be listed).
    replaced = sqltext::internal::LiteralsAndCommentsReplaced(seen.substr(0, executableComment(seen)), kLiteral,
                                                             keepShared);
    if (!replaced) replaced.emplace();
    truncated = true;
  }
  DigestResult r = core::digest::Digest(std::move(*replaced), flags, delimiters);
  if (truncated) r.Truncated = true;
  return r;
}

DigestResult digest(std::string&& text, SqlDigestFlags flags, std::initializer_list<std::string_view> delimiters,
                    bool cut) {
  // Only the bytes the scanner reads are looked at: the rest never reaches
  // the digest, and a bulk INSERT of megabytes costs no more than before.
  const std::string_view seen = std::string_view(text).substr(0, ScannedLength(text.size(), flags));
  if (const partingBytes bytes = partingBytesOf(seen); bytes.Any()) {
    if (std::optional<DigestResult> r = digestHidden(text, seen, bytes, flags, delimiters, cut)) return std::move(*r);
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
