#pragma once
// The exact number forms the performance_schema readers take from their
// rows' cells: counters as unsigned 64-bit integers, the poll's divided
// times as fixed-point picoseconds. Pure; safe from any thread.

#include <cstdint>
#include <string_view>

#include "errors/errors.h"

namespace bw::bw_mysql_metrics::perfschema {

// A non-negative decimal integer that fits 64 bits; anything else
// (a sign, a fraction, an exponent, overflow) is an error.
Result<uint64_t> parseUint64(std::string_view text);
// A non-negative decimal number with up to 6 fractional digits taken (more
// are cut), as an integer of millionths: "1234.5678" gives 1234567800. The
// poll divides picosecond timers by 10^6, so its microseconds come back as
// exact picoseconds. Overflow is an error.
Result<uint64_t> parseMillionths(std::string_view text);

}  // namespace bw::bw_mysql_metrics::perfschema
