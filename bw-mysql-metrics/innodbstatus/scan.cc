/*
 * Matches one status line against a scanf-like pattern. scanLine walks pattern and line together,
 * taking blank runs, literal characters and %-placeholders. Each placeholder goes to a reader that
 * returns the position after its value or kNone. Values land in Scanned::values in pattern order,
 * counted by filled, and consumed records where the line stopped. Callers then check Succeeded(n)
 * and read numbers through operator[].
 */
#include "bw-mysql-metrics/innodbstatus/scan_internal.h"

#include <charconv>

namespace bw::bw_mysql_metrics::innodbstatus {

namespace {

// Only space and tab, unlike trimWhite, which also strips line ends.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Each reader takes the line from position l (not blank, not at its end)
// and answers the position after its value, or npos when there is none.
constexpr size_t kNone = std::string_view::npos;

size_t readInt(std::string_view line, size_t l, ScanValue& v) {
  size_t start = l;
  if (line[l] == '+') start = ++l;  // from_chars takes '-' only
  else if (line[l] == '-') ++l;
  size_t end = l;
  while (end < line.size() && isDigit(line[end])) ++end;
  // A lone sign leaves end at l: no value.
  if (end == l) return kNone;
  // Digits beyond the int64 range give result_out_of_range, so kNone rather than a clipped value.
  auto [ptr, ec] = std::from_chars(line.data() + start, line.data() + end, v.d);
  return ec == std::errc() ? end : kNone;
}

size_t readFloat(std::string_view line, size_t l, ScanValue& v) {
  size_t start = l;
  if (line[l] == '+') start = ++l;
  else if (line[l] == '-') ++l;
  size_t end = l;
  size_t digits = 0;
  while (end < line.size() && isDigit(line[end])) ++end, ++digits;
  if (end < line.size() && line[end] == '.') {
    ++end;
    while (end < line.size() && isDigit(line[end])) ++end, ++digits;
  }
  // digits counts both sides of the point, so ".5" and "5." read but "." alone fails.
  if (digits == 0) return kNone;
  // An exponent only when digits follow it: "12e" reads as 12.
  if (end < line.size() && (line[end] == 'e' || line[end] == 'E')) {
    size_t e = end + 1;
    if (e < line.size() && (line[e] == '+' || line[e] == '-')) ++e;
    // "12e+" keeps end before the 'e', reads 12 and leaves consumed at the 'e'.
    if (e < line.size() && isDigit(line[e])) {
      while (e < line.size() && isDigit(line[e])) ++e;
      end = e;
    }
  }
  auto [ptr, ec] = std::from_chars(line.data() + start, line.data() + end, v.f);
  // Out of range reads as the infinity or zero it tends to, never as a value
  // the line does not hold.
  if (ec != std::errc() || ptr != line.data() + end) return kNone;
  return end;
}

// from_chars in base 16 takes no sign and no "0x" prefix: "0x1f" reads 0 and stops at the 'x'.
size_t readHex(std::string_view line, size_t l, ScanValue& v) {
  auto [ptr, ec] = std::from_chars(line.data() + l, line.data() + line.size(), v.x, 16);
  return ec == std::errc() ? static_cast<size_t>(ptr - line.data()) : kNone;
}

// Never fails: scanLine calls it only at a non-blank position inside the line, so the word has at
// least one character.
size_t readWord(std::string_view line, size_t l, ScanValue& v) {
  size_t end = l;
  while (end < line.size() && !isBlank(line[end])) ++end;
  v.s = line.substr(l, end - l);
  return end;
}

}  // namespace

std::string_view trimWhite(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

// A value never filled (verb 0) also gives 0, and %x values above 2^53 lose precision.
double ScanValue::Number() const {
  switch (verb) {
    case 'd':
      return static_cast<double>(d);
    case 'f':
      return f;
    case 'x':
      return static_cast<double>(x);
    default:
      return 0;
  }
}

// filled must equal n exactly, and %x and %s values never count as negative.
bool Scanned::Succeeded(int n) const {
  if (error != ScanError::kNone || filled != n) return false;
  for (int i = 0; i < filled; ++i) {
    if (values[i].Negative()) return false;
  }
  return true;
}

Scanned scanLine(std::string_view line, std::string_view pattern) {
  Scanned r;
  size_t l = 0;
  // Returns a copy of r that keeps the values filled before the failure.
  auto fail = [&r, &l](ScanError e) {
    r.error = e;
    r.consumed = l;
    return r;
  };
  size_t p = 0;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (isBlank(c)) {
      while (p < pattern.size() && isBlank(pattern[p])) ++p;
      // At the line's end a pattern blank matches, so pattern "a b" against "a" then fails on 'b'
      // as kMismatch.
      if (l == line.size()) continue;
      if (!isBlank(line[l])) return fail(ScanError::kMismatch);
      while (l < line.size() && isBlank(line[l])) ++l;
      continue;
    }
    // A '%' that ends the pattern falls through to the literal branch and must match a '%' in the
    // line.
    if (c == '%' && p + 1 < pattern.size()) {
      const char verb = pattern[p + 1];
      p += 2;
      // A fifth placeholder fails before writing, so values never overflows.
      if (r.filled == kMaxPlaceholders) return fail(ScanError::kMismatch);
      while (l < line.size() && isBlank(line[l])) ++l;
      if (l == line.size()) return fail(ScanError::kEndOfLine);
      ScanValue& v = r.values[r.filled];
      v.verb = verb;
      size_t next = kNone;
      switch (verb) {
        case 'd':
          next = readInt(line, l, v);
          break;
        case 'f':
          next = readFloat(line, l, v);
          break;
        case 'x':
          next = readHex(line, l, v);
          break;
        case 's':
          next = readWord(line, l, v);
          break;
        default:
          break;
      }
      if (next == kNone) {
        // Clears the partly written slot so slots past filled stay default.
        v = ScanValue{};
        return fail(ScanError::kMismatch);
      }
      l = next;
      ++r.filled;
      continue;
    }
    if (l == line.size() || line[l] != c) return fail(ScanError::kMismatch);
    ++l;
    ++p;
  }
  r.consumed = l;
  return r;
}

}  // namespace bw::bw_mysql_metrics::innodbstatus
