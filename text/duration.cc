/*
 * Converts between nanosecond durations and text such as "1h2m3.5s". FormatDuration writes
 * backward from the end of a stack buffer: fmtFrac emits and strips the fractional digits, and
 * fmtInt writes the whole part left behind. ParseDuration reads number-and-unit segments and sums
 * their nanoseconds in an unsigned total bounded by 2^63, so the most negative duration can be
 * spelled.
 */
#include "text/duration.h"

#include <cstdint>
#include <limits>

#include "text/quote.h"

namespace bw::text {
namespace {

// Writes v's last `prec` decimal digits as a fraction into the buffer ending at
// w, dropping trailing zeros (and the point when all are zero).
char* fmtFrac(char* w, uint64_t& v, int prec) {
  // For v = 1500 and prec = 3, zeros are skipped until the 5, which gives ".5" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* fmtInt(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* w = end;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN's magnitude, 2^63, representable.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    // The unit follows the magnitude: 1500 ns takes prec 3 and the micro sign, so the result is
    // "1.5µs".
    if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 micro sign
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = fmtFrac(w, u, prec);
    w = fmtInt(w, u);
  } else {
    *--w = 's';
    // The nine nanosecond digits become the seconds' fraction. Seconds and minutes are always
    // written once a larger unit exists, so one hour is "1h0m0s".
    w = fmtFrac(w, u, 9);
    w = fmtInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = fmtInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = fmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  // The bound is one above INT64_MAX because a negative text may spell INT64_MIN; the positive
  // limit is checked at the end.
  constexpr uint64_t kMax = static_cast<uint64_t>(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // This is checked before multiplying because the product could wrap past 2^64. Later digits
      // are still consumed after overflow is set.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      i++;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fover = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fover) {
          // Once f nears the uint64 limit, later digits are dropped and scale stops growing too,
          // so f / scale keeps the value of the leading digits.
          if (f > (std::numeric_limits<uint64_t>::max() / 10) - 10) {
            fover = true;  // further digits cannot change the result
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        j++;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "1.s" pass; ".s" fails.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000;
    else if (unit_text == "m") unit = 60ull * 1000000000;
    else if (unit_text == "h") unit = 3600ull * 1000000000;
    else return Fail("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    // For "1.5h": f = 5 and scale = 10, so 3600e9 + 5 * 360e9 = 5400e9 ns.
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Writing -(total - 1) - 1 turns total = 2^63 into INT64_MIN without negating a value outside
  // int64.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace bw::text
