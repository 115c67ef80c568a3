/*
 * Formats the literal forms that the prettyprint templates call: quoted text, decimal signed
 * integers, hex unsigned integers, floats, durations, UTC times and a record's quoted text form.
 */
#include "common/prettyprint.h"

#include <ctime>

#include "text/duration.h"
#include "text/number.h"
#include "text/quote.h"

namespace bw::common::internal {

std::string dumpQuote(std::string_view s) { return text::Quote(s); }

std::string dumpInt(std::int64_t v) { return std::to_string(v); }

// Digits are taken from the low nibble up into buf, then copied out in reverse. Sixteen nibbles
// cover 64 bits, and do-while makes 0 give "0x0". For 31: f, then 1, so buf holds "f1" and the
// result is "0x1f".
std::string dumpUint(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[16];
  std::size_t n = 0;
  do {
    buf[n++] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  std::string out = "0x";
  while (n > 0) out += buf[--n];
  return out;
}

std::string dumpFloat(double v) { return text::FormatFloat(v, 'g'); }

std::string dumpDurationText(std::chrono::nanoseconds d) { return text::FormatDuration(d); }

std::string dumpTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation, so a time before the epoch still leaves a non-negative fraction.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    // Adding 1e9 and dropping the leading 1 pads to nine digits, and trailing zeros are then cut:
    // 500ms gives "500000000", then "5".
    std::string frac = std::to_string(1000000000 + nanos).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string dumpTextForm(std::string text, bool multi) {
  // In single-line mode line feeds become blanks before quoting, so the dump stays on one line.
  if (!multi) {
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
  }
  return text::Quote(text);
}

}  // namespace bw::common::internal
