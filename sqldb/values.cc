/*
 * Turns statement arguments and time values into SQL text and reads times back. Interpolate walks
 * the statement once, skipping quoted texts, quoted names and comments, and at each placeholder
 * appends the next argument through appendLiteral. appendLiteral uses the caller's Escaper for
 * strings and FormatTime for times. ParseTime and FormatTime share the "YYYY-MM-DD
 * HH:MM:SS.ffffff" layout, so a time with a six-digit fraction formats back to text that ParseTime
 * reads. IsNumberLiteral and QuoteIdentifier stand alone as helpers for building SQL text.
 */
#include "sqldb/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace bw::sqldb {

// The text may have one optional sign, then only digits and at most one dot, with at least one
// digit. So "-" and "." fail, "3." passes, and "1e5" fails at the e.
bool IsNumberLiteral(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  size_t digits = 0, dots = 0;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && dots == 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0;
}

namespace {

// Reads exactly len characters starting at at as a decimal int. It fails when the field runs past
// t or when any of its characters is not consumed as part of the number.
bool readInt(std::string_view t, size_t at, size_t len, int& out) {
  if (at + len > t.size()) return false;
  auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + len, out);
  return ec == std::errc() && p == t.data() + at + len;
}

}  // namespace

Result<Time> ParseTime(std::string_view t) {
  using namespace std::chrono;
  // h, mi and s start at 0, so a date-only text reads as midnight.
  int y, mo, d, h = 0, mi = 0, s = 0;
  auto bad = [&] { return Fail("sql: cannot parse \"" + std::string(t) + "\" as a time"); };
  // The fields sit at fixed positions: the year at 0..3, dashes at 4 and 7, the month at 5..6 and
  // the day at 8..9.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !readInt(t, 0, 4, y) || !readInt(t, 5, 2, mo) ||
      !readInt(t, 8, 2, d)) {
    return bad();
  }
  int64_t micros = 0;
  // Anything past the date must be a full time at 11..18, after ' ' or 'T'. So "2024-01-01 10:00"
  // (16 characters) fails.
  if (t.size() > 10) {
    if (t.size() < 19 || (t[10] != ' ' && t[10] != 'T') || t[13] != ':' || t[16] != ':' ||
        !readInt(t, 11, 2, h) || !readInt(t, 14, 2, mi) || !readInt(t, 17, 2, s)) {
      return bad();
    }
    if (t.size() > 19) {
      // The fraction takes 1 to 6 digits after the dot. Each digit is weighted from 100000 down,
      // so ".5" gives 500000 µs and ".000120" gives 120.
      if (t[19] != '.' || t.size() == 20 || t.size() > 26) return bad();
      int64_t scale = 100000;
      for (size_t i = 20; i < t.size(); ++i, scale /= 10) {
        if (t[i] < '0' || t[i] > '9') return bad();
        micros += (t[i] - '0') * scale;
      }
    }
  }
  // The all-zero date maps to 0001-01-01, and only with a zero time. It is checked before the
  // chrono types, which would reject month 0 and day 0.
  if (y == 0 && mo == 0 && d == 0) {
    if (h != 0 || mi != 0 || s != 0 || micros != 0) return bad();
    return Time(sys_days(year(1) / 1 / 1));
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ymd.ok() rejects impossible days such as 2024-02-30 while accepting 2024-02-29. "24:00:00" and
  // a seconds value of 60 fail the range checks.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  return Time(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
}

std::string FormatTime(Time t) {
  using namespace std::chrono;
  // floor rather than truncation, so a time before the epoch still gets a time of day from 0 to 23
  // h.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  // The part after midnight is peeled into whole hours, minutes and seconds; what remains is the
  // microseconds below one second.
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto mi = duration_cast<minutes>(rest);
  rest -= mi;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(mi.count()), static_cast<int>(s.count()));
  std::string out(buf, static_cast<size_t>(n));
  // A zero fraction is left off, so a time at a whole second formats as 19 characters.
  if (rest.count() != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(rest.count()));
    out += buf;
  }
  return out;
}

namespace {

// Appends v as SQL text: NULL, decimal integers, the shortest round-trip form of a double, 1 or 0
// for a bool, and strings and times in single quotes. It fails only for a non-finite double.
Status appendLiteral(std::string& out, const Value& v, const Escaper& escape) {
  struct Visitor {
    std::string& out;
    const Escaper& escape;
    Status operator()(std::nullptr_t) const {
      out += "NULL";
      return Ok();
    }
    Status operator()(int64_t i) const {
      out += std::to_string(i);
      return Ok();
    }
    Status operator()(uint64_t u) const {
      out += std::to_string(u);
      return Ok();
    }
    Status operator()(double d) const {
      if (!std::isfinite(d)) return Fail("sql: cannot send a NaN or infinite number");
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, p);
      return Ok();
    }
    Status operator()(bool b) const {
      out += b ? '1' : '0';
      return Ok();
    }
    Status operator()(const std::string& s) const {
      out += '\'';
      // escape writes between the quotes, so it must itself escape the quote character.
      escape(out, s);
      out += '\'';
      return Ok();
    }
    Status operator()(Time t) const {
      out += '\'';
      out += FormatTime(t);
      out += '\'';
      return Ok();
    }
  };
  return std::visit(Visitor{out, escape}, v.get());
}

}  // namespace

// n counts placeholders and from marks the start of text not yet copied. Text is copied out only
// at a placeholder and at the end.
Result<std::string> Interpolate(std::string_view sql, std::span<const Value> args, const Escaper& escape) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  size_t n = 0;
  size_t from = 0;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted text or name: a doubled quote stays inside; a backslash
      // escapes the next character except in backquotes.
      ++i;
      while (i < sql.size()) {
        // A backslash skips itself and the next character, so in 'x\'?' the escaped quote does not
        // end the text.
        if (c != '`' && sql[i] == '\\') {
          i += 2;
          continue;
        }
        if (sql[i] == c) {
          // A doubled quote, as in 'it''s', stays inside the text.
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      // Steps past the closing quote. An unclosed quote swallows the rest of the statement, so no
      // "?" in it is counted.
      ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // An unclosed block comment runs to the end of the statement.
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '#' || (c == '-' && i + 2 < sql.size() && sql[i + 1] == '-' &&
                            (sql[i + 2] == ' ' || sql[i + 2] == '\t' || sql[i + 2] == '\n'))) {
      // '#' or "--" followed by a space, tab or newline starts a comment through the newline.
      // "5--?" is no comment, so its "?" is filled.
      size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '?') {
      // The pending text up to the "?" is copied first; the "?" itself is replaced.
      out.append(sql.substr(from, i - from));
      // A placeholder beyond the arguments is still counted, so the check after the loop reports
      // it.
      if (n < args.size()) {
        if (auto s = appendLiteral(out, args[n], escape); !s) return Fail(s.error());
      }
      ++n;
      ++i;
      from = i;
    } else {
      ++i;
    }
  }
  // For example, "SELECT ?, ?" with one argument fails with "expected 2 arguments, got 1".
  if (n != args.size()) {
    return Fail("sql: expected " + std::to_string(n) + " arguments, got " + std::to_string(args.size()));
  }
  // Copies the tail after the last placeholder, or the whole statement when there was none.
  if (from < sql.size()) out.append(sql.substr(std::min(from, sql.size())));
  return out;
}

// Every backquote inside is doubled: a`b becomes `a``b`, and an empty name gives ``.
std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace bw::sqldb
