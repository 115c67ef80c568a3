/*
 * Implements the text parsers and the out-of-line Set and String methods of the option values. The
 * number parsers check the whole text and return kErrParse for bad syntax and kErrRange for a
 * well-formed number that does not fit. ParseInt takes its magnitude from ParseUint. Each Set here
 * parses into a local first and writes the bound variable or member only on success, which is how
 * a rejected text leaves the value unchanged.
 */
#include "config/value.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "text/number.h"

namespace bw::config {
namespace {

// Compares against '0' through '9' only, so no other character counts as a digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; others such as "yes" or "tRUE" fail with kErrParse.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return Fail(kErrParse);
}

Result<uint64_t> ParseUint(std::string_view s) {
  int base = 10;
  // A leading 0 picks the base only when more text follows: "0" alone is decimal zero, "017" is
  // octal 15, "0x1F" is hexadecimal 31, and "00" leaves "0" to read as octal zero.
  if (s.size() > 1 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') {
      base = 16;
      // After the prefix is dropped, a bare "0x" leaves nothing and fails below with kErrParse.
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // from_chars would accept a sign for signed types only; we parse into an
  // unsigned type, so "+"/"-" here are syntax errors as they should be.
  if (s.empty()) return Fail(kErrParse);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    // Only a range error when the whole text is digits of the base.
    if (ptr == s.data() + s.size()) return Fail(kErrRange);
    // For "99999999999999999999x" the scan stops at the x, so the text is a parse error rather
    // than a range error.
    return Fail(kErrParse);
  }
  // from_chars must consume every character: "08" has no octal digit and "1e6" stops at the e, so
  // both are kErrParse.
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(kErrParse);
  return v;
}

Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  // Only one sign is stripped; ParseUint rejects a second one, so "--1" and "+-1" fail.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = ParseUint(s);
  if (!mag) return Fail(mag.error());
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // A negative magnitude may reach 2^63, one past the positive limit; 2^63 itself returns the
    // minimum directly because negating it as int64_t would overflow.
    if (*mag > kMaxPos + 1) return Fail(kErrRange);
    if (*mag == kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*mag);
  }
  // Positive values stop at 2^63 - 1, so "9223372036854775808" fails with kErrRange.
  if (*mag > kMaxPos) return Fail(kErrRange);
  return static_cast<int64_t>(*mag);
}

Result<double> ParseFloat(std::string_view s) {
  // Check the syntax ourselves: from_chars alone would also take "inf",
  // "nan" and hexadecimal forms, none of which an option should hold.
  std::string_view body = s;
  bool neg = false;
  // The sign is removed here and applied to the result, because from_chars does not take a leading
  // '+'.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  size_t i = 0;
  size_t digits = 0;
  while (i < body.size() && isDigit(body[i])) i++, digits++;
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && isDigit(body[i])) i++, digits++;
  }
  // At least one mantissa digit is needed on either side of the point: ".5" and "5." pass, "." and
  // "inf" fail.
  if (digits == 0) return Fail(kErrParse);
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < body.size() && isDigit(body[i])) i++, exp_digits++;
    // An exponent needs digits, so "1e" fails.
    if (exp_digits == 0) return Fail(kErrParse);
  }
  // Leftover text such as "0x1p3" (stopped at the x) or "1,5" fails here, before from_chars sees
  // it.
  if (i != body.size()) return Fail(kErrParse);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The syntax is already valid here, so an out-of-range result such as "1e400" is a range error.
  if (ec == std::errc::result_out_of_range) return Fail(kErrRange);
  if (ec != std::errc() || ptr != body.data() + body.size()) return Fail(kErrParse);
  return neg ? -v : v;
}

Status BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v) return Fail(v.error());
  *p_ = *v;
  return Ok();
}

Status Float64Value::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) return Fail(v.error());
  *p_ = *v;
  return Ok();
}

std::string Float64Value::String() const { return text::FormatFloat(*p_, 'g'); }

Status DurationValue::Set(std::string_view text) {
  auto v = text::ParseDuration(text);
  // Any failure of ParseDuration is reported as kErrParse.
  if (!v) return Fail(kErrParse);
  *p_ = *v;
  return Ok();
}

std::string DurationValue::String() const { return text::FormatDuration(*p_); }

Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // The loop runs while start <= size so the piece after the last comma is still read; ",a,, b ,"
  // yields "a" and " b ".
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) pieces.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // Pieces are gathered in a local, so a text such as "" or "," fails without touching items.
  if (pieces.empty()) return Fail(kErrEmptyList);
  items = std::move(pieces);
  return Ok();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out.push_back(',');
    out += items[i];
  }
  return out;
}

StringChoose::StringChoose(std::string def, std::vector<std::string> others)
    : allowed_(std::move(others)), choice_(def) {
  allowed_.insert(allowed_.begin(), std::move(def));
}

Status StringChoose::Set(std::string_view text) {
  // The match is exact and case-sensitive, and choice_ is assigned only after a match.
  if (std::find(allowed_.begin(), allowed_.end(), text) == allowed_.end()) return Fail(kErrNotAllowed);
  choice_.assign(text);
  return Ok();
}

StringChoose NewStringChoose(std::string def, std::vector<std::string> others) {
  return StringChoose(std::move(def), std::move(others));
}

}  // namespace bw::config
