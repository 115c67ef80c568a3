#pragma once
// Shortest decimal texts of 64-bit floats: the fewest digits that read back
// as exactly the same value; and numbers read from whole texts.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace bw::text {

// 'f': plain notation, never an exponent (1e+06 prints as 1000000, 0.5 as 0.5).
// 'g': plain, but exponent notation when the decimal exponent is below -4 or
//      at least 6 (1e+06, 1.5e-05, 123456); this is also a value's default form.
// 'e': always exponent notation (1e+06, 1.5e-05).
// NaN prints as "NaN", infinities as "+Inf" and "-Inf".
std::string FormatFloat(double v, char fmt = 'g');

// Appends FormatFloat(v, 'f') to out without a string of its own, for
// encoders that write many values: 2^64 as 18446744073709552000 (the
// shortest digits, then zeros), never the exact 18446744073709551616.
void AppendFloatPlain(std::string& out, double v);

// The JSON number form: plain, except exponent notation below 1e-6 and at or
// above 1e21 (with a one-digit negative exponent, "1e-7"). Not finite values
// have no JSON form; callers decide what to write for them.
std::string FormatFloatJSON(double v);

// The number that the whole of s spells, as std::from_chars reads it (a
// sign only for signed and floating types, no spaces, nothing after it; for
// floats also "inf" and "nan"); nullopt for anything else, an empty text and
// a number out of T's range included. base is for integer types only.
template <class T>
std::optional<T> ParseNumber(std::string_view s, int base = 10) {
  T v{};
  const char* end = s.data() + s.size();
  std::from_chars_result r;
  if constexpr (std::is_integral_v<T>) {
    r = std::from_chars(s.data(), end, v, base);
  } else {
    r = std::from_chars(s.data(), end, v);
  }
  if (s.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

}  // namespace bw::text
