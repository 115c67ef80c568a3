#pragma once
// Whole-second Unix timestamps and their period arithmetic, including the
// hash-based choice of one second per period at which once-per-period work
// runs (RandomlyWithin). A Ts is a value; everything here is pure and safe
// from any thread.

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>

namespace bw::core::ts {

// An unsigned 32-bit count of whole seconds since 1970-01-01 00:00:00 UTC.
// All arithmetic is unsigned 32-bit and wraps. Ts() is second 0.
//
// A period of 0 passed to Floor, Ceil, RandomlyWithin or RandomlyWithinNext
// is a caller bug: those throw std::invalid_argument instead of dividing by 0.
class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : s_(seconds) {}

  constexpr uint32_t Seconds() const { return s_; }

  // The instant at this second with zero nanoseconds.
  std::chrono::system_clock::time_point Time() const;

  constexpr Ts Add(uint32_t n) const { return Ts(s_ + n); }
  // this - other, wrapping when other is later.
  constexpr uint32_t Sub(Ts other) const { return s_ - other.s_; }

  // The start of the period that holds this second.
  Ts Floor(uint32_t period) const;
  // This second when it is a multiple of period, else the next multiple.
  Ts Ceil(uint32_t period) const;

  // This second plus a spread in [0, period) derived from MD5 of this second
  // (plus salt[0] when salt is not empty; further elements are ignored).
  Ts RandomlyWithinNext(uint32_t period, std::span<const uint32_t> salt = {}) const;
  Ts RandomlyWithinNext(uint32_t period, uint32_t salt) const;

  // RandomlyWithinNext applied to Floor(period): the same second for every
  // ts of one period (and one salt), a different well-spread second in the
  // next. Salting with the host identifier's low 32 bits spreads many agents
  // over the period while each stays stable from period to period.
  Ts RandomlyWithin(uint32_t period, std::span<const uint32_t> salt = {}) const;
  Ts RandomlyWithin(uint32_t period, uint32_t salt) const;

  friend constexpr auto operator<=>(Ts, Ts) = default;
  friend constexpr bool operator==(Ts, Ts) = default;

 private:
  uint32_t s_ = 0;
};

// The current wall-clock second, truncated to the low 32 bits.
Ts Now();

// The whole Unix second that holds t (nanoseconds dropped, rounding towards
// the past), truncated to the low 32 bits.
Ts FromTime(std::chrono::system_clock::time_point t);

}  // namespace bw::core::ts
