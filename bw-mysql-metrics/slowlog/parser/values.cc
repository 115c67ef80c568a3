#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>

#include "bw-mysql-metrics/slowlog/parser/parser_internal.h"
#include "text/number.h"

namespace bw::bw_mysql_metrics::slowlog::parser::internal {

namespace {

using namespace std::chrono;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at the front of s, consumed.
std::optional<int> digits(std::string_view& s, size_t n) {
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// ".fffffffff" (1 to 9 digits) when present, as nanoseconds.
std::optional<nanoseconds> fraction(std::string_view& s) {
  if (!take(s, '.')) return nanoseconds(0);
  int64_t ns = 0;
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) {
    if (n == 9) return std::nullopt;
    ns = ns * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  for (size_t i = n; i < 9; ++i) ns *= 10;
  s.remove_prefix(n);
  return nanoseconds(ns);
}

// Years the nanosecond clock holds, with room for the offset.
constexpr int kMinYear = 1900;
constexpr int kMaxYear = 2261;

std::optional<TimePoint> assemble(int year, int month, int day, int hour, int minute, int second, nanoseconds frac,
                                  minutes offset) {
  if (year < kMinYear || year > kMaxYear || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const sys_days d(ymd);
  return TimePoint(duration_cast<system_clock::duration>(d.time_since_epoch() + hours(hour) + minutes(minute) +
                                                         seconds(second) + frac - offset));
}

struct clockTime {
  int hour, minute, second;
  nanoseconds frac;
};

// "hh:mm:ss" and an optional fraction, consumed; with oneDigitHour the hour
// may have one digit.
std::optional<clockTime> timeOfDay(std::string_view& s, bool oneDigitHour) {
  std::optional<int> h = digits(s, 2);
  if (!h && oneDigitHour) h = digits(s, 1);
  if (!h || !take(s, ':')) return std::nullopt;
  const auto mi = digits(s, 2);
  if (!mi || !take(s, ':')) return std::nullopt;
  const auto sec = digits(s, 2);
  if (!sec) return std::nullopt;
  const auto frac = fraction(s);
  if (!frac) return std::nullopt;
  return clockTime{*h, *mi, *sec, *frac};
}

std::optional<TimePoint> rfc3339(std::string_view s) {
  const auto y = digits(s, 4);
  if (!y || !take(s, '-')) return std::nullopt;
  const auto mo = digits(s, 2);
  if (!mo || !take(s, '-')) return std::nullopt;
  const auto d = digits(s, 2);
  if (!d || !take(s, 'T')) return std::nullopt;
  const auto t = timeOfDay(s, false);
  if (!t) return std::nullopt;
  minutes offset{0};
  if (!take(s, 'Z')) {
    int sign = 1;
    if (take(s, '-')) {
      sign = -1;
    } else if (!take(s, '+')) {
      return std::nullopt;
    }
    const auto oh = digits(s, 2);
    if (!oh || *oh > 23 || !take(s, ':')) return std::nullopt;
    const auto om = digits(s, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = minutes(sign * (*oh * 60 + *om));
  }
  if (!s.empty()) return std::nullopt;
  return assemble(*y, *mo, *d, t->hour, t->minute, t->second, t->frac, offset);
}

// "yymmdd hh:mm:ss" with one or more blanks, a one- or two-digit hour and an
// optional fraction.
std::optional<TimePoint> twoDigitYear(std::string_view s) {
  const auto y = digits(s, 2);
  const auto mo = y ? digits(s, 2) : std::nullopt;
  const auto d = mo ? digits(s, 2) : std::nullopt;
  if (!d || !take(s, ' ')) return std::nullopt;
  while (take(s, ' ')) {
  }
  const auto t = timeOfDay(s, true);
  if (!t || !s.empty()) return std::nullopt;
  const int year = *y < 69 ? 2000 + *y : 1900 + *y;
  return assemble(year, *mo, *d, t->hour, t->minute, t->second, t->frac, minutes(0));
}

}  // namespace

std::optional<TimePoint> parseTime(std::string_view text) {
  if (auto t = rfc3339(text)) return t;
  return twoDigitYear(text);
}

std::optional<double> parseSeconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto v = bw::text::ParseNumber<double>(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

int64_t secondsToNanoseconds(std::string_view text, double seconds) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Whole seconds beyond a few hundred years do not fit; such values are
  // refused or replaced before they get here.
  if (whole.empty() || whole.size() > 11 || !digits(whole) || !digits(fraction)) {
    return static_cast<int64_t>(seconds * 1e9);
  }
  int64_t ns = 0;
  for (char c : whole) ns = ns * 10 + (c - '0');
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return ns;
}

std::optional<uint64_t> parseCount(std::string_view text) { return bw::text::ParseNumber<uint64_t>(text); }

TimePoint minTime() {
  return TimePoint(duration_cast<system_clock::duration>(sys_days(2000y / January / 1).time_since_epoch() + hours(1) +
                                                         minutes(1) + seconds(1) + nanoseconds(1)));
}

// The fields of "# Query_time: 0.000171  Lock_time: 0.000020 Rows_sent: 1  Rows_examined: 0": a value is
// the whole run of non-blanks after its label's blanks (the pattern's
// [^\s]+ must end at a blank), the last one the rest of the line after the
// blanks. Lines with other bytes (tabs, control characters, non-ASCII) or
// nothing but blanks at the end go to the pattern.
std::optional<std::array<std::string_view, 4>> splitQueryTimeLine(std::string_view line) {
  constexpr std::string_view kPrefix = "# Query_time:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  std::string_view rest = line.substr(kPrefix.size());
  auto blanks = [&rest]() -> bool {
    const size_t n = rest.find_first_not_of(' ');
    if (rest.empty() || n == 0) return false;
    rest.remove_prefix(n == std::string_view::npos ? rest.size() : n);
    return true;
  };
  auto value = [&rest]() -> std::string_view {
    const std::string_view v = rest.substr(0, rest.find(' '));
    rest.remove_prefix(v.size());
    return v;
  };
  auto label = [&rest](std::string_view l) -> bool {
    if (!rest.starts_with(l)) return false;
    rest.remove_prefix(l.size());
    return true;
  };
  std::array<std::string_view, 4> out;
  if (!blanks() || (out[0] = value()).empty() || !blanks() || !label("Lock_time:") || !blanks() ||
      (out[1] = value()).empty() || !blanks() || !label("Rows_sent:") || !blanks() || (out[2] = value()).empty() ||
      !blanks() || !label("Rows_examined:") || !blanks() || rest.empty()) {
    return std::nullopt;
  }
  out[3] = rest;
  return out;
}

// "# User@Host: " usr1 "[" usr2 "] @ " then host " [" addr "]", or " ["
// addr "]" (the pattern's host is then the second blank), then nothing or
// blanks, "Id:", blanks and digits. With no blank or bracket inside the
// names, the pattern can only split the line so: usr1 runs to the first
// '[' and usr2 to the first ']' (the next ']' is followed by no "@"),
// the lazy host runs to the blank before the next '[', and the id is the
// rest.
std::optional<UserLine> splitUserLine(std::string_view line) {
  constexpr std::string_view kPrefix = "# User@Host: ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  std::string_view rest = line.substr(kPrefix.size());
  // A name: no blank, no bracket; up to the byte that ends it.
  auto name = [&rest](char end) -> std::optional<std::string_view> {
    const size_t at = rest.find_first_of(" []");
    if (at == std::string_view::npos || rest[at] != end) return std::nullopt;
    const std::string_view n = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return n;
  };
  UserLine out;
  const auto usr1 = name('[');
  const auto usr2 = usr1 ? name(']') : std::nullopt;
  if (!usr2 || !rest.starts_with(" @ ")) return std::nullopt;
  out.usr1 = *usr1;
  out.usr2 = *usr2;
  rest.remove_prefix(3);
  if (rest.starts_with(" [")) {
    out.host = rest.substr(0, 1);
    rest.remove_prefix(2);
  } else {
    const auto host = name(' ');
    if (!host || host->empty() || !rest.starts_with('[')) return std::nullopt;
    out.host = *host;
    rest.remove_prefix(1);
  }
  const auto addr = name(']');
  if (!addr) return std::nullopt;
  out.addr = *addr;
  if (rest.empty()) return out;
  const size_t id = rest.find_first_not_of(' ');
  if (id == 0 || id == std::string_view::npos || rest.substr(id, 3) != "Id:") return std::nullopt;
  rest.remove_prefix(id + 3);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  out.id = rest;
  return out;
}

}  // namespace bw::bw_mysql_metrics::slowlog::parser::internal
