#pragma once
// Reads one line of the InnoDB status against a pattern such as
// "Pending reads %d", the way the section parsers read every value.
//
// The pattern is matched from the left. Literal characters must match
// exactly. A run of blanks in the pattern needs at least one blank in the
// line, or the end of the line, and takes every blank there. Each
// placeholder first skips blanks, then reads:
//   %d  an optionally signed decimal integer (64-bit)
//   %f  an optionally signed decimal number with optional fraction and exponent
//   %x  an unsigned hexadecimal integer (64-bit)
//   %s  a run of non-blank characters
// Text after the end of the pattern is ignored. Pure; never reads outside
// the line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bw::bw_mysql_metrics::innodbstatus {

enum class ScanError {
  kNone,
  // The line ended where a placeholder wanted a value (placeholders filled
  // before it still count).
  kEndOfLine,
  // A literal did not match, a placeholder found no value, or the line ended
  // where literal text was wanted.
  kMismatch,
};

// The most placeholders one pattern may hold.
inline constexpr int kMaxPlaceholders = 4;

struct ScanValue {
  char verb = 0;  // 'd', 'f', 'x' or 's'
  int64_t d = 0;
  double f = 0;
  uint64_t x = 0;
  std::string_view s;
  // The value as a 64-bit float (0 for %s).
  double Number() const;
  bool Negative() const { return (verb == 'd' && d < 0) || (verb == 'f' && f < 0); }
};

struct Scanned {
  int filled = 0;
  ScanError error = ScanError::kNone;
  // Where in the line the scan stopped (its length when the pattern took
  // the whole line).
  size_t consumed = 0;
  std::array<ScanValue, kMaxPlaceholders> values{};

  // The scan succeeded: no error, every one of the pattern's n placeholders
  // filled, and no number read is negative.
  bool Succeeded(int n) const;
  double operator[](int i) const { return values[i].Number(); }
};

// s without the white space (blanks, tabs, line ends) around it.
std::string_view trimWhite(std::string_view s);

// Patterns are the parsers' own constants; one with more than
// kMaxPlaceholders placeholders or an unknown verb scans as kMismatch.
Scanned scanLine(std::string_view line, std::string_view pattern);

}  // namespace bw::bw_mysql_metrics::innodbstatus
