/*
 * Turns performance_schema cell text into exact unsigned integers. parseUint64 reads counters.
 * parseMillionths splits the text at the dot, reads the whole part with parseUint64 and scales it
 * by 10^6, adding at most six fraction digits. Each failure is a Fail that quotes at most the
 * first 64 characters of the input.
 */
#include "bw-mysql-metrics/perfschema/rows.h"
#include "text/number.h"

#include <string>

namespace bw::bw_mysql_metrics::perfschema {

Result<uint64_t> parseUint64(std::string_view text) {
  auto v = text::ParseNumber<uint64_t>(text);
  if (!v) return Fail("not an unsigned 64-bit number: \"" + std::string(text.substr(0, 64)) + "\"");
  return *v;
}

Result<uint64_t> parseMillionths(std::string_view text) {
  constexpr int kDigits = 6;
  const size_t dot = text.find('.');
  // With no dot, substr(0, npos) is the whole text. An empty whole part, as in ".5", fails here.
  auto whole = parseUint64(text.substr(0, dot));
  if (!whole) return Fail(whole.error());
  uint64_t fraction = 0;
  int digits = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    if (rest.empty()) return Fail("not a decimal number: \"" + std::string(text.substr(0, 64)) + "\"");
    for (char c : rest) {
      if (c < '0' || c > '9') return Fail("not a decimal number: \"" + std::string(text.substr(0, 64)) + "\"");
      if (digits < kDigits) {
        fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
      }
    }
  }
  // Pads the fraction to six digits: "1234.5678" reads 5678 and becomes 567800.
  for (; digits < kDigits; ++digits) fraction *= 10;
  constexpr uint64_t kScale = 1000000;
  // whole * 10^6 + fraction fits only if whole <= (UINT64_MAX - fraction) / 10^6. So
  // 18446744073709 with 551600 passes, but with 551616 it fails.
  if (*whole > (UINT64_MAX - fraction) / kScale) {
    return Fail("number out of range: \"" + std::string(text.substr(0, 64)) + "\"");
  }
  return *whole * kScale + fraction;
}

}  // namespace bw::bw_mysql_metrics::perfschema
