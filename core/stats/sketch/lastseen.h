#pragma once
// The prime table and row geometry shared by the fixed-size sketches
// (lastseen32, lastseen32p, set).
//
// Every sketch has seven rows whose lengths are seven consecutive primes,
// the first being the smallest prime not below ceil(10 * capacity / 7). A
// key's cell in row i is key mod length(i). Everything here is pure and safe
// from any thread; the table is built once, on first use.

#include <array>
#include <cstdint>
#include <vector>

#include "errors/errors.h"

namespace bw::core::stats::sketch::lastseen {

// Words of the odd-number prime bitmap: bit b of word w stands for the odd
// number 128*w + 2*b + 1. It covers the odd numbers up to 1,498,111.
inline constexpr uint32_t kBitmapWords = 11704;
inline constexpr int kRows = 7;

// A capacity whose rows would lie beyond the prime table.
inline constexpr errors::Sentinel kUnsupportedSize{"NewSketch unsupported size"};

// The largest capacity NewSketch accepts.
inline constexpr int64_t kMaxCapacity = 1048588;

// Up to n consecutive primes in ascending order, the first being the smallest
// prime not below start. Fewer when the table runs out; empty for n <= 0.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int n);

// The bitmap itself (kBitmapWords words).
const std::array<uint64_t, kBitmapWords>& Bitmap();

// Row lengths of a sketch of that capacity; kUnsupportedSize when fewer than
// seven primes lie at or above its start (including negative capacities).
Result<std::array<uint32_t, kRows>> RowLengths(int64_t capacity);

// The capacity field of lastseen32p and set: ceil(0.7 * first row length).
inline uint32_t CapacityField(const std::array<uint32_t, kRows>& rows) {
  return static_cast<uint32_t>((7 * static_cast<uint64_t>(rows[0]) + 9) / 10);
}

}  // namespace bw::core::stats::sketch::lastseen
