#pragma once
// Wall-clock time as floating-point Unix seconds. Pure; safe from any thread.

#include <chrono>

namespace bw::core::timeutil {

// The whole Unix seconds of t plus the nanoseconds within that second divided
// by 1e9 (so one nanosecond before the epoch is -1 + 0.999999999).
double FloatSeconds(std::chrono::system_clock::time_point t);

}  // namespace bw::core::timeutil
