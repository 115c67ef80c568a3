/*
 * Parses and compares three-part numeric versions, each part in 0..9999. New is strict: exactly
 * three dot-separated parts, with a sign allowed only when the number is zero. NewGeneric takes
 * only the leading run of digits and dots, fills missing parts with 0 and ignores extra ones. A
 * Version keeps its numbers and a canonical text rebuilt from them. Compare orders the parts from
 * left to right.
 */
#include "core/version/version.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace bw::core::version {
namespace {

constexpr int kMaxPart = 9999;

// An empty string gives one empty field, and "1..2" gives an empty middle field; parsePart rejects
// both.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number in 0..kMaxPart, optionally signed ("+5", "-0").
std::optional<int> parsePart(std::string_view s, bool allow_sign) {
  bool neg = false;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    // Keeps the value from overflowing on long digit runs. For "99999", v reaches 99999, stops
    // growing, and is then rejected.
    if (v <= kMaxPart) v = v * 10 + (c - '0');  // stop growing once out of range
  }
  // "-0" and "+5" are accepted; "-1" is rejected.
  if (v > kMaxPart || (neg && v != 0)) return std::nullopt;
  return v;
}

Error invalid(std::string_view text) {
  return Error("invalid version string '" + std::string(text) + "'");
}

std::string zeroPadded(int v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace

// The text comes from the numbers, so "+1.007.0" becomes "1.7.0".
Version::Version(const std::array<int, 3>& parts)
    : parts_(parts),
      text_(std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2])) {}

Result<Version> New(std::string_view text) {
  const auto fields = split(text);
  if (fields.size() != 3) return Fail(invalid(text));
  std::array<int, 3> parts{};
  for (size_t i = 0; i < 3; i++) {
    const auto p = parsePart(fields[i], /*allow_sign=*/true);
    if (!p) return Fail(invalid(text));
    parts[i] = *p;
  }
  return Version(parts);
}

// For example, "1.2.3-beta" parses as 1.2.3 and "10.4" as 10.4.0. Text with no leading digit
// leaves an empty field and fails.
Result<Version> NewGeneric(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && (isDigit(text[end]) || text[end] == '.')) end++;
  const std::string_view cut = text.substr(0, end);
  const auto fields = split(cut);
  std::array<int, 3> parts{};
  for (size_t i = 0; i < 3 && i < fields.size(); i++) {
    const auto p = parsePart(fields[i], /*allow_sign=*/false);
    if (!p) return Fail(invalid(cut));
    parts[i] = *p;
  }
  return Version(parts);
}

Version Must(std::string_view text) {
  auto v = New(text);
  if (!v) throw std::logic_error(v.error().Text());
  return *std::move(v);
}

std::string Version::Padded(int width) const {
  // A width below 1 falls back to 4 digits per part.
  if (width < 1) width = 4;
  return zeroPadded(parts_[0], width) + "." + zeroPadded(parts_[1], width) + "." +
         zeroPadded(parts_[2], width);
}

// On failure, *this keeps its old value.
Status Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v) return Fail(v.error());
  *this = *std::move(v);
  return Ok();
}

// Comparing the numbers in order is the same as comparing the 4-digit padded
// texts byte by byte, since no number has more than 4 digits.
int Compare(const Version& a, const Version& b) {
  for (size_t i = 0; i < 3; i++) {
    if (a.parts_[i] != b.parts_[i]) return a.parts_[i] > b.parts_[i] ? 1 : -1;
  }
  return 0;
}

// Compare returns only -1, 0 or 1, so these equality checks cover every case.
bool Version::LessThan(const Version& other) const { return Compare(*this, other) == -1; }
bool Version::EqualTo(const Version& other) const { return Compare(*this, other) == 0; }
bool Version::GreaterThan(const Version& other) const { return Compare(*this, other) == 1; }

}  // namespace bw::core::version
