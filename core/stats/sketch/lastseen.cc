#include "core/stats/sketch/lastseen.h"

#include <cmath>

namespace bw::core::stats::sketch::lastseen {

namespace {

std::array<uint64_t, kBitmapWords> sieve() {
  constexpr uint32_t kLimit = 128 * kBitmapWords;  // odd numbers below this
  std::vector<bool> composite(kLimit, false);
  for (uint32_t i = 3; static_cast<uint64_t>(i) * i < kLimit; i += 2) {
    if (composite[i]) continue;
    for (uint64_t j = static_cast<uint64_t>(i) * i; j < kLimit; j += 2 * i) composite[j] = true;
  }
  std::array<uint64_t, kBitmapWords> bits{};
  for (uint32_t n = 3; n < kLimit; n += 2) {
    if (!composite[n]) bits[n >> 7] |= uint64_t{1} << ((n >> 1) & 63);
  }
  return bits;
}

}  // namespace

const std::array<uint64_t, kBitmapWords>& Bitmap() {
  static const std::array<uint64_t, kBitmapWords> bits = sieve();
  return bits;
}

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  const size_t want = static_cast<size_t>(n);
  if (start <= 2) {
    out.push_back(2);
    if (out.size() == want) return out;
    start = 3;
  }
  if ((start & 1) == 0) ++start;  // at most 0xFFFFFFFF: no wrap
  uint32_t word = start >> 7;
  uint32_t bit = (start >> 1) & 63;
  const auto& bits = Bitmap();
  for (; word < kBitmapWords; ++word, bit = 0) {
    uint64_t w = bits[word] >> bit;
    for (uint32_t b = bit; w != 0; ++b, w >>= 1) {
      if (w & 1) {
        out.push_back(128 * word + 2 * b + 1);
        if (out.size() == want) return out;
      }
    }
  }
  return out;
}

Result<std::array<uint32_t, kRows>> RowLengths(int64_t capacity) {
  // 10 * capacity as a 64-bit integer (wrapping), to double, / 7, rounded up,
  // then its low 32 bits: capacities past the table (or negative) wrap to a
  // start no table holds seven primes from, or to a small one for absurdly
  // large values, which the limit below refuses as well.
  if (capacity < 0 || capacity > kMaxCapacity) return Fail(kUnsupportedSize);
  const double scaled = static_cast<double>(capacity * 10) / 7.0;
  const auto start = static_cast<uint32_t>(static_cast<int64_t>(std::ceil(scaled)));
  const std::vector<uint32_t> primes = GetPrimesFrom(start, kRows);
  if (primes.size() < static_cast<size_t>(kRows)) return Fail(kUnsupportedSize);
  std::array<uint32_t, kRows> rows{};
  for (int i = 0; i < kRows; ++i) rows[i] = primes[i];
  return rows;
}

}  // namespace bw::core::stats::sketch::lastseen
