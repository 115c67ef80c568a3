#pragma once
// Whole Unix seconds of a wall-clock time, as a plain count. Pure; safe from
// any thread.

#include <chrono>
#include <cstdint>

namespace bw::core::ts {

// The whole seconds from 1970-01-01 00:00:00 UTC to t, rounding towards the
// past (FromTime's second before its truncation to 32 bits).
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace bw::core::ts
