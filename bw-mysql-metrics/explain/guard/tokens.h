#pragma once
// A statement's tokens under one reading of its text
// (core::sqltext::RawTokens), and the questions the guard's checks ask of
// them by index. An index past the end is no token of any kind, so a check
// may ask about the tokens before and after one without counting first
// (an index below 0 wraps past the end).
//
// Threads: pure; any thread.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqltext/raw_tokens.h"

namespace bw::bw_mysql_metrics::explain::guard {

class Tokens {
 public:
  // text must outlive the tokens.
  Tokens(std::string_view text, const core::sqltext::RawReading& reading)
      : text_(text), tokens_(core::sqltext::RawTokens(text, reading)) {}

  size_t size() const { return tokens_.size(); }
  const core::sqltext::RawToken& operator[](size_t i) const { return tokens_[i]; }
  // The bytes of token i.
  std::string_view In(size_t i) const { return tokens_[i].In(text_); }

  // A word (a number too) or a name in backquotes, or in double quotes
  // under ANSI_QUOTES; a single-quoted text is never a name.
  bool name(size_t i) const;
  // A name the server may look up: a name that is not a number (an
  // unquoted identifier is never all digits) and whose quotes are closed.
  bool identifier(size_t i) const;
  // A word of digits alone.
  bool number(size_t i) const;
  // A text in single quotes.
  bool literal(size_t i) const;
  // The one byte c, outside words and quotes.
  bool other(size_t i, char c) const;
  // The word w, in any case (w is lower case).
  bool word(size_t i, std::string_view w) const;
  // The words ws, in any case, from token i on.
  bool words(size_t i, std::initializer_list<std::string_view> ws) const;
  // Token i without its quotes; a doubled quote inside stands for one.
  std::string unquoted(size_t i) const;

 private:
  std::string_view text_;
  std::vector<core::sqltext::RawToken> tokens_;
};

}  // namespace bw::bw_mysql_metrics::explain::guard
