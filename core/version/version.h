#pragma once
// Three-part versions (major.minor.patch, each 0..9999), as reported by the
// server or written as constants. Values; safe from any thread.

#include <array>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::core::version {

// A normalised version: three decimal numbers without leading zeros joined
// by '.'. Made by New, NewGeneric or Must; a default Version is 0.0.0.
// Because every number is at most 9999, the 4-digit padded texts order
// versions numerically.
class Version {
 public:
  Version() = default;

  // The normalised text, e.g. "5.7.21".
  const std::string& String() const { return text_; }

  // The three numbers: major, minor, patch.
  const std::array<int, 3>& Parts() const { return parts_; }

  // The three numbers zero-padded to width digits (4 when width < 1) joined
  // by '.': 5.7.21 gives "0005.0007.0021", or "05.07.21" with width 2.
  std::string Padded(int width = 4) const;

  // Parses text strictly (as New). On success this version takes it; on
  // failure it is unchanged and the error is returned.
  Status Set(std::string_view text);

  bool LessThan(const Version& other) const;
  bool EqualTo(const Version& other) const;
  bool GreaterThan(const Version& other) const;

 private:
  friend Result<Version> New(std::string_view text);
  friend Result<Version> NewGeneric(std::string_view text);
  friend int Compare(const Version& a, const Version& b);
  explicit Version(const std::array<int, 3>& parts);

  std::array<int, 3> parts_{0, 0, 0};
  std::string text_ = "0.0.0";
};

// Strict parse: exactly three '.'-separated signed decimal numbers, each
// 0..9999 ("05.07.01" is 5.7.1, "+5.7.1" is 5.7.1). Error text:
// "invalid version string '<text>'".
Result<Version> New(std::string_view text);

// Lenient parse for server-reported versions: the text is cut before its
// first byte that is neither a digit nor '.', then its first three parts are
// used, missing ones being 0 ("5.7.21-log" is 5.7.21, "8.0" is 8.0.0,
// "5.7.21.4" is 5.7.21). Each used part must be 0..9999 and not empty. Error
// text: "invalid version string '<cut text>'".
Result<Version> NewGeneric(std::string_view text);

// New for constants known to be valid; a failure is a bug and throws
// std::logic_error carrying the error text.
Version Must(std::string_view text);

// 1 when a is greater, -1 when smaller, 0 when equal (the order of the
// 4-digit padded texts).
int Compare(const Version& a, const Version& b);

}  // namespace bw::core::version
