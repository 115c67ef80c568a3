#pragma once
// The tokens of a statement's text as the server reads them, for checks
// that must see what the server executes rather than the digest: comments
// are left out, except the bodies of executable comments ("/*!" and "/*M!",
// with or without a version), which the server reads as statement text.
//
// Threads: pure functions; any thread.

#include <cstddef>
#include <string_view>
#include <vector>

namespace bw::core::digest {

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

// Reads the tokens of a text one at a time without keeping them: what
// RawTokens (comments false) or RawTokensAndComments (true) return, in the
// same order. The text must outlive the reader.
class RawTokenReader {
 public:
  RawTokenReader(std::string_view text, bool backslashEscapes, bool comments = false);
  // The next token into t; false at the end of the text.
  bool Next(RawToken& t);

 private:
  std::string_view text_;
  bool escapes_;
  bool comments_;
  bool executable_ = false;  // inside the body of an executable comment
  size_t i_ = 0;
};

// The tokens of text in order. backslashEscapes: whether a backslash
// escapes the next byte inside '...' and "..." (the server's default; off
// under NO_BACKSLASH_ESCAPES).
std::vector<RawToken> RawTokens(std::string_view text, bool backslashEscapes);

// RawTokens, and among them, in order, a kComment token for each comment
// the server skips ("/* */" that is not executable, "#", "-- "): its body
// from after the opening marker up to the closing "*/", the end of the line
// or the end of the text (a comment cut by truncation).
std::vector<RawToken> RawTokensAndComments(std::string_view text, bool backslashEscapes);

// Whether the token is the word, compared without regard to ASCII case
// (word is lower case).
bool IsWord(std::string_view text, const RawToken& t, std::string_view word);

}  // namespace bw::core::digest
