#pragma once
// The pieces of the raw token reader that the secret rule's scan shares:
// what one byte means under one reading, and the readings a text shows
// apart of the settings alone (RawReadings without pairs and questionDash,
// which the scan takes place by place).

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/sqltext/raw_tokens.h"

namespace bw::core::sqltext::internal {

// White space between tokens (not NUL, which the server refuses there).
bool IsBlank(const RawReading& r, unsigned char c);
// A byte from 0x80 up that some character set reads as white space (0xA0,
// 0xFF): a number may end or start beside it.
bool IsBlankInSomeSet(unsigned char c);
// c from 0x7F up right after "--" starts a comment (below 0x7F: c <= 0x20).
bool StartsDashComment(const RawReading& r, unsigned char c);
// A backslash escapes inside the quote.
bool QuoteEscapes(const RawReading& r, char quote);
// A byte of a word: ASCII letters and digits, '_', '$', and every byte
// from 0x80 up (where it is white space the caller has asked first).
// Inline: the secret rule's scan asks it of nearly every byte.
constexpr bool IsWordByte(unsigned char c) {
  return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}
// c may be the first byte of a two-byte character whose second is '\\' or
// '`' in some character set a client may use ('?' aside). Asked of MariaDB
// 10.11 for every such set, every byte and every place (in '...' and "..."
// before '\\'; in a name, in a word, at its start and in an executable
// comment before '`'), whether or not the set maps the character (a name
// with 0xFE 0x60 fails in gbk, after the server read it so): sjis and cp932
// pair 0x81 to 0x9F and 0xE0 to 0xFC, big5 0xA1 to 0xF9 and gbk 0x81 to
// 0xFE, alike before either byte; no other set pairs any, and none pairs a
// byte with a quote, a '*' or a line feed. MySQL 5.7 and 8.0 document the
// same ranges, and 0x81 to 0xFE for gb18030 (8.0). A live test asks again.
constexpr bool IsPairLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// The end of the text as the server reads it: its trailing ';' and white
// space dropped.
std::size_t TrimmedEnd(std::string_view text, const RawReading& r);

// How a reading takes the "/*" at text[i]: the body of an executable
// comment runs from i + body; a skipped one's (plain: to the first "*/";
// else a skipped versioned comment, to SkippedCommentEnd) starts there.
struct VersionedComment {
  bool executes = false;
  bool plain = true;
  std::size_t body = 2;
  friend bool operator==(const VersionedComment&, const VersionedComment&) = default;
};
VersionedComment VersionedCommentAt(std::string_view text, std::size_t i, const RawReading& r);
// The end of the opening of the "/*" comment at text[i] as every reading
// keeps it: its "!" or "M!" marker and the digits after it that some
// reading takes for its version (five or six, MariaDB's six where MySQL
// reads five and a number; fewer are statement text), whatever this
// reading makes of them (MySQL reads "/*M!100500" as a plain comment);
// i + 2 for a plain comment.
std::size_t CommentOpeningEnd(std::string_view text, std::size_t i);
// The position of the "*/" that ends a skipped versioned comment whose body
// starts at p (one "/* */" may nest); text.size() when none does.
std::size_t SkippedCommentEnd(std::string_view text, std::size_t p);

// The readings of RawReadings, pairs and questionDash off; nothing as there.
std::optional<std::vector<RawReading>> SettingReadings(std::string_view text);
inline constexpr std::size_t kMaxSettingReadings = 512;

}  // namespace bw::core::sqltext::internal
