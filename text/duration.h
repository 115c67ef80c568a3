#pragma once
// Durations in the text form used by options and messages: "1h2m3.5s",
// "500ms", "1.5µs", "0s". Parsing accepts a sequence of decimal numbers, each
// with an optional fraction and a unit (ns, us, µs, ms, s, m, h), optionally
// signed, e.g. "300ms", "-1.5h", "2h45m"; "0" alone is zero.

#include <chrono>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::text {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace bw::text
