#pragma once
// Pieces of the slow-log parser with tests of their own.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bw-mysql-metrics/slowlog/parser/event.h"

namespace bw::bw_mysql_metrics::slowlog::parser::internal {

// The time of a "# Time: " line (the text after the 8 characters): RFC 3339
// ("2023-11-15T10:23:45.123456Z", "...+02:00"), else the two-digit-year form
// "231115 10:23:45" (a run of blanks between date and time, a one- or
// two-digit hour, an optional fraction), taken as UTC; years below 69 are
// 20yy. Empty when neither fits, and for times the clock cannot hold
// (after 2261).
std::optional<TimePoint> parseTime(std::string_view text);

// A Query_time or Lock_time value in seconds: a decimal number, finite.
std::optional<double> parseSeconds(std::string_view text);

// A number of seconds as parseSeconds read it (seconds), in nanoseconds:
// the servers write a plain decimal ("0.000100"), which is read digit for
// digit, so 0.000100 s is 100 us (in binary floating point it is a hair
// less, and truncation would lose a microsecond); digits past the ninth
// decimal are cut. Any other form (an exponent) goes by seconds.
int64_t secondsToNanoseconds(std::string_view text, double seconds);

// An unsigned decimal count, digits only.
std::optional<uint64_t> parseCount(std::string_view text);

// The entries' lower time bound: an entry's time must be later.
TimePoint minTime();

// The four values of a "# Query_time:" line (Query_time, Lock_time,
// Rows_sent, and the rest after "Rows_examined:"), exactly as the groups of
// kQueryTimePattern, without running the pattern: only for the form the
// servers write, printable ASCII with blanks between the fields and a value
// after "Rows_examined:". Empty for anything else, where the pattern decides.
std::optional<std::array<std::string_view, 4>> splitQueryTimeLine(std::string_view line);

// The groups of kUserHostPattern the parser reads (usr1, usr2, host, addr,
// id; id empty without the Id part), exactly as the pattern gives them,
// without running it: only for the forms the servers write, printable
// ASCII, "# User@Host: user[user] @ host [addr]" or "... @  [addr]" (names
// without blanks or brackets), then nothing or "  Id: " and digits. Empty
// for anything else, where the pattern decides.
struct UserLine {
  std::string_view usr1, usr2, host, addr, id;
};
std::optional<UserLine> splitUserLine(std::string_view line);

}  // namespace bw::bw_mysql_metrics::slowlog::parser::internal
