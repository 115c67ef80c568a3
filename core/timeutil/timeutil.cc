/*
 * Converts a wall-clock time to fractional Unix seconds: whole seconds plus the nanoseconds left
 * over.
 */
#include "core/timeutil/timeutil.h"

namespace bw::core::timeutil {

double FloatSeconds(std::chrono::system_clock::time_point t) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring rather than truncating keeps the remainder non-negative. For example, -0.5 s becomes
  // -1 whole second plus 500000000 ns.
  const auto whole = std::chrono::floor<seconds>(since);
  const auto nanos = since - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace bw::core::timeutil
