#pragma once
// The tokens of a statement's text as the server reads it, for checks that
// must see what the server executes rather than the digest: comments are
// left out, executable comments that the server runs ("/*!", "/*M!", with
// or without a version) give their bodies as statement text, and the ones
// it skips (a version above its own) are comments. As the server does, the
// reader drops the text's trailing ';' and white space first, starts a
// "--" comment before any control byte (DEL included), ends "--" and "#"
// comments at a line feed or a NUL byte, and takes a NUL byte elsewhere for
// a token of its own (the server refuses it there).
//
// Some of that reading depends on what a text does not show: the session's
// sql_mode (NO_BACKSLASH_ESCAPES, ANSI_QUOTES), the client's character set
// (in single-byte sets such as latin1 the byte 0xA0 is white space, so
// "--" before it starts a comment; in sjis a backslash may be the second
// byte of a character), what performance_schema shows of bytes it could
// not convert ('?'), and the server's product and version
// (versioned comments). RawReading names one such setting; RawReadings
// lists every setting under which a given text can read differently, so
// that a check that must hold whatever the server made of the text asks
// each of them (a call in any reading is a call; a literal in any reading
// is a literal).
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace bw::core::sqltext {

struct RawToken {
  enum class Kind {
    kWord,     // letters, digits, '_', '$' and bytes of multi-byte characters
    kQuoted,   // a literal or a quoted identifier, its quotes included
    kOther,    // one byte of anything else (operators, parentheses, ';')
    kComment,  // the body of a comment the server skips (RawTokensAndComments only)
  };
  Kind kind = Kind::kOther;
  size_t begin = 0;  // byte offsets into the text
  size_t end = 0;
  // kQuoted: the text ended inside the quotes (a literal cut by
  // truncation); kComment: inside a "/*" comment. end is then the end of
  // the text.
  bool open = false;

  std::string_view In(std::string_view text) const { return text.substr(begin, end - begin); }
};

// The client's character set, as far as it moves where comments and
// words start and end: the bytes from 0x7F up that start a "--" comment
// (the set's white space and control bytes; 0x7F itself is one in most
// sets but not all) and the one that is white space between words. Sets
// that read those bytes alike share a value; the multi-byte sets read them
// as UTF-8 does (their two-byte characters are RawReading::pairs and
// RawReading::twoByte).
enum class Charset : std::uint8_t {
  kUTF8,      // utf8mb4, utf8mb3, ascii, binary, koi8r, koi8u, swe7, tis620, cp1256, the multi-byte sets: 0x7F
  kLatin1,    // latin1, dec8, greek, latin5, armscii8, geostd8: 0x7F, 0xA0 (white space)
  kLatin2,    // 0xA0 (white space); not 0x7F
  kHebrew,    // 0x7F, 0xA0 (white space), 0xFD, 0xFE
  kCp1250,    // 0x7F, 0x80, 0x81, 0x83, 0x88, 0x90, 0x98, 0xA0 (white space)
  kLatin7,    // 0x7F, 0x81, 0x83, 0x88, 0x8A, 0x8C, 0x90, 0x98, 0x9A, 0x9C, 0x9F, 0xA0 (white space), 0xA1, 0xA5
  kCp850,     // 0x7F, 0xFF
  kCp866,     // cp866, keybcs2, cp852: 0xFF (white space); not 0x7F
  kHp8,       // 0x7F, 0x80 to 0xA0, 0xB1, 0xB2, 0xF2 to 0xF5, 0xFF
  kMacRoman,  // 0x80, 0xCB, 0xE5; not 0x7F
  kMacCE,     // macce, cp1251, cp1257: none, not even 0x7F
};
inline constexpr std::size_t kCharsetCount = 11;

// The client's character set, as far as its characters of two bytes may
// end in '\\' or '`': sjis and cp932, big5 and gbk. The server's lexer reads
// them from the text's start, left to right: a lead byte and a trail byte
// after it are one character, in statement text, literals, quoted names
// and the bodies of executable comments alike, while comments are read a
// byte at a time; a backslash that escapes takes the one byte after it, a
// lead byte too. Every other set reads these bytes as UTF-8 does
// (kNone): its characters of two bytes and more end in no byte below 0x80,
// or in letters only (euckr).
enum class TwoByteSet : std::uint8_t {
  kNone,
  kSjis,  // sjis, cp932: lead 0x81 to 0x9F and 0xE0 to 0xFC; trail 0x40 to 0x7E, 0x80 to 0xFC
  kBig5,  // lead 0xA1 to 0xF9; trail 0x40 to 0x7E, 0xA1 to 0xFE
  kGbk,   // lead 0x81 to 0xFE; trail 0x40 to 0x7E, 0x80 to 0xFE
};
inline constexpr std::size_t kTwoByteSetCount = 4;

// Whether lead and trail are one character of the set.
bool IsTwoByteChar(TwoByteSet set, unsigned char lead, unsigned char trail);

// The settings of the server and session that change where comments,
// literals and quoted names start and end. The defaults read a text as a
// current MariaDB server does under its default sql_mode over a UTF-8
// connection.
struct RawReading {
  // A backslash escapes the next byte inside '...' and "..." strings (off
  // under NO_BACKSLASH_ESCAPES).
  bool backslashEscapes = true;
  // "..." quotes a name (ANSI_QUOTES): no backslash escapes inside.
  bool ansiQuotes = false;
  // The client's character set.
  Charset charset = Charset::kUTF8;
  // MySQL reads "/*M!" as a plain comment and five-digit versions only;
  // MariaDB reads "/*M!" as executable, versions of five or six digits,
  // and skips "/*!" versions 50700 to 99999 (MySQL's) whatever its own.
  bool mysql = false;
  // The server's version as in versioned comments (100611 is 10.6.11): a
  // versioned comment above it is skipped, one nested "/* */" allowed.
  std::uint32_t version = 999999;
  // A byte from 0x81 to 0xFE, or '?', right before a backslash inside
  // '...' or "...", or right before '`', is one character with it: the
  // first byte of a two-byte character of sjis, cp932, gbk or big5, whose
  // second byte may be '\' or '`', or a byte performance_schema shows as
  // '?' (it replaces each byte that is not UTF-8).
  bool pairs = false;
  // "--?" starts a comment: the '?' stands for a byte that did.
  bool questionDash = false;
  // The text is the client's own bytes, read in a set of two-byte
  // characters (charset is then kUTF8). Unlike pairs, which takes every
  // place by itself, this reads each byte as the server does, after the
  // bytes before it.
  TwoByteSet twoByte = TwoByteSet::kNone;

  friend bool operator==(const RawReading&, const RawReading&) = default;
};
// Reads the tokens of a text one at a time without keeping them: what
// RawTokens (comments false) or RawTokensAndComments (true) return, in the
// same order. The text must outlive the reader.
class RawTokenReader {
 public:
  RawTokenReader(std::string_view text, RawReading reading, bool comments = false);
  RawTokenReader(std::string_view text, bool backslashEscapes, bool comments = false)
      : RawTokenReader(text, RawReading{.backslashEscapes = backslashEscapes}, comments) {}
  // The next token into t; false at the end of the text.
  bool Next(RawToken& t);
  // Inside the body of an executable comment ("/*!", "/*M!") not closed
  // yet.
  bool InExecutableComment() const { return executable_; }
  // Under a twoByte reading: the tokens read so far held, in statement
  // text, a name the server reads one byte at a time rather than by
  // characters (a user variable's after '@', a system variable's after
  // "@@", a name after a '.') that ends in a lead byte of the set right
  // before a backquote, which the server may read alone where the reader
  // takes the backquote with it, or the other way: the tokens from there on
  // may not be the server's.
  bool Unsure() const { return unsure_; }

 private:
  std::string_view text_;
  RawReading reading_;
  bool comments_;
  bool executable_ = false;  // inside the body of an executable comment
  bool unsure_ = false;
  size_t i_ = 0;
};

// The tokens of text in order.
std::vector<RawToken> RawTokens(std::string_view text, RawReading reading);
// The default reading, with or without backslash escapes.
std::vector<RawToken> RawTokens(std::string_view text, bool backslashEscapes);

// RawTokens, and among them, in order, a kComment token for each comment
// the server skips ("/* */" that is not executable or is skipped for its
// version, "#", "--" before white space, a control byte or the end): its
// body from after the opening marker (and version) up to the closing
// "*/", the end of the line or the end of the text (a comment cut by
// truncation).
std::vector<RawToken> RawTokensAndComments(std::string_view text, RawReading reading);
std::vector<RawToken> RawTokensAndComments(std::string_view text, bool backslashEscapes);

// Every reading under which the text can give other tokens, without
// repeats: only the settings whose bytes the text holds (a backslash, a
// double quote, "--" before a byte from 0x7F up, a byte the character
// sets read apart, executable comments) vary, so most texts have one or
// two. pairs and questionDash stand for every place of the text at once,
// so they are listed only for a text with at most one such place of each
// kind. Nothing when the text holds more distinct comment versions than
// kMaxCommentVersions, or more such places; a caller then takes the text
// for one that fails its check.
std::optional<std::vector<RawReading>> RawReadings(std::string_view text);
inline constexpr std::size_t kMaxCommentVersions = 4;

// Every reading under which a text the client sent, as it sent it (the
// slow log keeps those bytes: no '?' stands for another byte), can give
// other tokens: RawReadings without pairs and questionDash, and where a
// byte that may lead a two-byte character stands right before '\\' or '`',
// the readings of the default character set again under each TwoByteSet
// whose lead bytes hold such a byte. Nothing as RawReadings.
std::optional<std::vector<RawReading>> SentTextReadings(std::string_view text);

// How many bytes of the start of a text the client sent every one of its
// readings (SentTextReadings) reads alike, token for token, comments
// included: the start of the first token where a reading parts from the
// server's defaults; the text's size where none does, and 0 where the
// readings cannot be listed. What lies before it is the same statement
// text whatever the session's settings were.
std::size_t ReadAlikeUpTo(std::string_view text);

// Whether the end of a text the client sent, as it sent it (a slow log's
// statement), lies inside a literal, a quoted name or a "/* */" comment
// (an executable one's body too) in some reading of it
// (SentTextReadings), so that a line break after it would be part of that
// token: a reader that meets the end of a line there cannot tell whether
// the statement goes on past it. A "#" or "--" comment ends at the line
// break. Each two-byte set is read as the server reads it, from the
// text's start, so `caf\xc3\xa9` is a closed name in every set (gbk and
// big5 take 0xC3 0xA9 for one character, sjis and UTF-8 take 0xA9 for no
// lead byte). Where such a set meets a name the server reads one byte at a
// time (RawTokenReader::Unsure), the text is read as RawReadings reads it,
// every place at once. Where only backslash escapes and ANSI_QUOTES can
// move where literals, names and comments start and end (no byte from 0x7F
// up after "--", no executable comment), it reads the text once for each
// of those readings the text shows, and again under each two-byte set
// whose lead bytes stand right before a backquote or a backslash that may
// end a token, without tokens and without allocating; otherwise it lists
// the readings, and is true for a text whose readings cannot be listed.
bool MayEndInside(std::string_view text);

// Whether the text's end lies inside a literal, a quoted name or a "/* */"
// comment (an executable one's body too) under the one reading. Where
// MayEndInside says some reading does, EndsInside(text, RawReading{}) tells
// whether the server's default settings do: then the statement most likely
// goes on past a line break after the text, for a statement the server ran
// under them cannot end there.
bool EndsInside(std::string_view text, const RawReading& reading);

// Whether the token is the word, compared without regard to ASCII case
// (word is lower case).
bool IsWord(std::string_view text, const RawToken& t, std::string_view word);

}  // namespace bw::core::sqltext
