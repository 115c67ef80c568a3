/*
 * Implements Ts period rounding, the wall-clock conversions, and the hashed choice of a second
 * within a period. The hash input is the second plus salt, as four big-endian bytes. MD5's first
 * four bytes, read as a big-endian number and taken modulo the period, give the offset.
 */
#include "core/ts/ts.h"

#include <stdexcept>
#include <string_view>

#include "core/ident/ident.h"

namespace bw::core::ts {
namespace {

void checkPeriod(uint32_t period) {
  if (period == 0) throw std::invalid_argument("core::ts: period must be positive");
}

}  // namespace

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s_));
}

Ts Ts::Floor(uint32_t period) const {
  checkPeriod(period);
  // Worked example: 121 - 121 % 60 = 120.
  return Ts(s_ - s_ % period);
}

Ts Ts::Ceil(uint32_t period) const {
  checkPeriod(period);
  if (s_ % period == 0) return *this;
  // Floor plus period can wrap past UINT32_MAX to a small second.
  return Floor(period).Add(period);
}

Ts Ts::RandomlyWithinNext(uint32_t period, std::span<const uint32_t> salt) const {
  checkPeriod(period);
  // The addition wraps modulo 2^32, so a second and its salt matter only through their sum.
  const uint32_t v = salt.empty() ? s_ : s_ + salt[0];
  // A fixed byte order keeps the chosen second the same on every host.
  const char be[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 8), static_cast<char>(v)};
  const auto sum = ident::MD5Sum(std::string_view(be, sizeof be));
  const uint32_t h = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) |
                     (uint32_t{sum[2]} << 8) | uint32_t{sum[3]};
  // Adding the offset may wrap past UINT32_MAX.
  return Ts(s_ + h % period);
}

Ts Ts::RandomlyWithinNext(uint32_t period, uint32_t salt) const {
  return RandomlyWithinNext(period, std::span<const uint32_t>(&salt, 1));
}

Ts Ts::RandomlyWithin(uint32_t period, std::span<const uint32_t> salt) const {
  return Floor(period).RandomlyWithinNext(period, salt);
}

Ts Ts::RandomlyWithin(uint32_t period, uint32_t salt) const {
  return Floor(period).RandomlyWithinNext(period, salt);
}

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

Ts FromTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Going through uint64 keeps the low 32 bits of negative counts too, so second -1 becomes
  // UINT32_MAX.
  return Ts(static_cast<uint32_t>(static_cast<uint64_t>(secs)));
}

}  // namespace bw::core::ts
