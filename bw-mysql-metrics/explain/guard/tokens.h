#pragma once
// A statement's tokens under one reading of its text
// (core::sqltext::RawTokens), with its words split and joined where the
// server's lexer reads numbers, and the questions the guard's checks ask
// of them by index. An index past the end is no token of any kind, so a
// check may ask about the tokens before and after one without counting
// first (an index below 0 wraps past the end).
//
// The raw reader takes every run of letters, digits, '_' and '$' for one
// word; the server reads some of them otherwise (asked of MariaDB 10.11):
// - After a '.' that follows a name at once, and before a word that
//   follows the '.' at once, the word is a name whatever its form: digits
//   (app.123), an exponent (app.1e1), a hexadecimal or binary form
//   (app.0x1), a keyword (app.select). So is the word after any other '.'
//   before it at once, unless it starts with a digit: after a quoted name,
//   a blank or a ')', ".5" is a number.
// - Elsewhere a word that starts with a digit is a number when it is one
//   whole: digits (123), a hexadecimal or binary form with at least one
//   digit (0x1F, 0b101; 0X1F is a name), with a '.' and a fraction (1.5,
//   1., .5; MariaDB reads 1..5 as 1, '.', .5) or an exponent (1e3,
//   1.5E-3). A number ends where its form does, and what follows it in
//   the word is read from there as a word of its own (1e1x is 1e1 and the
//   name x; 1.5FOR is 1.5 and FOR). Any other word of letters and digits
//   is a name (123abc, 1e, 0x1g, 0b12, 1_a).
// - A real number's exponent without its digits (1.5e, .5e+x) is a
//   syntax error on MariaDB 10.11, but a lexer of the same line may go on
//   at the byte after it instead: the text is unreadable, and a check
//   takes it for one that fails.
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
  Tokens(std::string_view text, const core::sqltext::RawReading& reading);

  size_t size() const { return tokens_.size(); }
  const core::sqltext::RawToken& operator[](size_t i) const { return tokens_[i]; }
  // The bytes of token i.
  std::string_view In(size_t i) const { return tokens_[i].In(text_); }

  // Whether the server may read the text otherwise than these tokens do.
  bool unreadable() const { return unreadable_; }

  // A word (a number too) or a name in backquotes, or in double quotes
  // under ANSI_QUOTES; a single-quoted text is never a name.
  bool name(size_t i) const;
  // A name the server may look up: a name that is not a number and whose
  // quotes are closed.
  bool identifier(size_t i) const;
  // A word the server reads as a number (123, 1.5, .5, 1e3, 0x1F, 0b1).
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
  std::vector<bool> numbers_;  // of each token
  bool unreadable_ = false;
};

}  // namespace bw::bw_mysql_metrics::explain::guard
