#include "perks/quantile/quantile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "text/number.h"

namespace bw::perks::quantile {
namespace {

std::string number(double v) {
  return std::isfinite(v) ? text::FormatFloatJSON(v) : text::FormatFloat(v, 'g');
}

// Sorts the buffer (no NaN in it) ascending. A comparison sort of a full
// buffer of latencies mispredicts about every other branch, and that was
// the largest single cost of ingesting executions; a least-significant-digit
// radix sort over the values' bit patterns has no data-dependent branches.
// Only the span of bits in which the values differ is sorted on, in as few
// passes of at most 8 bits as cover it (latencies in whole nanoseconds
// differ in about 28 bits: four passes of 7). The counts of every pass are
// taken in one read of the keys. Equal values are indistinguishable, so the
// order is the one any sort gives, except that -0 goes before +0.
void sortValues(std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n < 64 || n > Stream::kBufferCap) {
    std::sort(values.begin(), values.end());
    return;
  }
  // Ordered keys: flipping the sign bit of positive values and every bit of
  // negative ones makes unsigned order the numeric order.
  std::array<std::uint64_t, Stream::kBufferCap> keys, other;
  std::uint64_t* a = keys.data();
  std::uint64_t* b = other.data();
  std::uint64_t all = ~std::uint64_t{0}, any = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(values[i]);
    const std::uint64_t key = bits ^ ((bits >> 63) != 0 ? ~std::uint64_t{0} : std::uint64_t{1} << 63);
    a[i] = key;
    all &= key;
    any |= key;
  }
  const std::uint64_t differing = all ^ any;
  if (differing == 0) return;  // every value has the same bits
  const int low = std::countr_zero(differing);
  const int span = 64 - std::countl_zero(differing) - low;
  const int passes = (span + 7) / 8;
  const int width = (span + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << width;
  const std::uint64_t digit = buckets - 1;
  std::uint16_t count[8][256];
  std::memset(count, 0, sizeof count[0] * static_cast<std::size_t>(passes));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = a[i] >> low;
    for (int p = 0; p < passes; ++p) ++count[p][(k >> (p * width)) & digit];
  }
  // Each pass moves the first half forwards from each bucket's start and the
  // second half backwards from its end: two chains of counter updates that
  // overlap, where one chain waits on itself whenever a bucket repeats.
  const std::size_t half = n / 2;
  for (int p = 0; p < passes; ++p) {
    const int shift = low + p * width;
    std::uint16_t start[256], end[256];
    std::uint16_t sum = 0;
    for (std::size_t c = 0; c < buckets; ++c) {
      start[c] = sum;
      sum = static_cast<std::uint16_t>(sum + count[p][c]);
      end[c] = sum;
    }
    std::size_t front = 0, back = n;
    while (front < half) {
      const std::uint64_t x = a[front++];
      const std::uint64_t y = a[--back];
      b[start[(x >> shift) & digit]++] = x;
      b[--end[(y >> shift) & digit]] = y;
    }
    if (front < back) b[start[(a[front] >> shift) & digit]] = a[front];  // the middle of an odd count
    std::swap(a, b);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = a[i];
    values[i] = std::bit_cast<double>(key ^ ((key >> 63) != 0 ? std::uint64_t{1} << 63 : ~std::uint64_t{0}));
  }
}

}  // namespace

std::string ToJSON(const Sample& s) {
  return R"({"Value":")" + number(s.Value) + R"(","Width":")" + number(s.Width) + R"(","Delta":")" +
         number(s.Delta) + R"("})";
}

std::string ToJSON(const Samples& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out += ',';
    out += ToJSON(s[i]);
  }
  out += ']';
  return out;
}

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {
  for (double q : targets_) {
    // q = 0 or 1 would divide by zero in the invariant and poison every
    // estimate with infinities or NaN.
    if (!(q > 0 && q < 1)) {
      throw std::invalid_argument("quantile target outside (0, 1): " + text::FormatFloat(q));
    }
  }
}

std::unique_ptr<Stream> NewTargeted(std::vector<double> quantiles) {
  return std::make_unique<Stream>(std::move(quantiles));
}

// The largest rank error allowed at rank r: tight near each target's rank,
// looser away from it.
double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  if (targets_.size() == 1) {
    // The families' case (one target), called for every merged value and
    // every summary entry: the loop below without its bookkeeping, the
    // same arithmetic.
    const double q = targets_[0];
    const double f = q * n_ <= r ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    return f < m ? f : m;
  }
  for (double q : targets_) {
    double f;
    if (q * n_ <= r) {
      f = 2 * epsilon_ * r / q;
    } else {
      f = 2 * epsilon_ * (n_ - r) / (1 - q);
    }
    if (f < m) m = f;
  }
  return m;
}

// Doubling from a few values up to the cap: most streams (one per query
// family) see far fewer than 500 values between two flushes, and a
// preallocated buffer would hold 4000 bytes for each of them.
void Stream::grow() {
  constexpr std::size_t kFirstRoom = 16;
  b_.reserve(std::min(kBufferCap, std::max(kFirstRoom, 2 * b_.capacity())));
}

void Stream::Insert(double v) {
  if (std::isnan(v)) return;
  if (b_.size() == b_.capacity()) grow();
  b_.push_back(v);
  sorted_ = false;
  if (b_.size() == kBufferCap) {
    flush();
    compress();
  }
}

void Stream::flush() {
  if (!sorted_) {
    sortValues(b_);  // NaN never enters the buffer
    sorted_ = true;
  }
  merge();
  b_.clear();
}

// Merges the sorted buffer into the summary. Each buffered value goes after
// the summary entries whose value is not greater; its delta comes from the
// invariant at r, its rank: the width of every entry before it, including
// the buffered values merged just before it. (Leaving those out understates
// ranks near the top and lets the estimate drift far below a high target.)
// Built as one linear pass into scratch_ rather than inserting into l_ in
// place.
void Stream::merge() {
  scratch_.clear();
  scratch_.reserve(l_.size() + b_.size());
  double r = 0;
  std::size_t j = 0;
  for (const double v : b_) {
    while (j < l_.size() && !(l_[j].Value > v)) {
      scratch_.push_back(l_[j]);
      r += l_[j].Width;
      ++j;
    }
    if (j < l_.size()) {
      scratch_.push_back(Sample{v, 1, std::floor(invariant(r)) - 1});
    } else {
      scratch_.push_back(Sample{v, 1, 0});
    }
    n_ += 1;
    r += 1;
  }
  scratch_.insert(scratch_.end(), l_.begin() + static_cast<std::ptrdiff_t>(j), l_.end());
  std::swap(l_, scratch_);
}

// Walks from the largest entry down, folding each entry into the one above
// it while their combined width and uncertainty fit the invariant. Survivors
// are written back from the end of l_ (never past the entry being read), then
// moved to the front, so the pass is linear.
void Stream::compress() {
  const std::size_t len = l_.size();
  if (len < 2) return;
  Sample x = l_[len - 1];
  std::size_t w = len;
  double r = n_ - 1 - x.Width;
  for (std::size_t i = len - 1; i-- > 0;) {
    const Sample c = l_[i];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
    } else {
      l_[--w] = x;
      x = c;
    }
    r -= c.Width;
  }
  l_[--w] = x;
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(w));
}

double Stream::Query(double q) {
  if (!(q >= 0)) {
    q = 0;
  } else if (q > 1) {
    q = 1;
  }
  if (l_.empty()) {
    // Nothing merged yet: the buffer holds every observation, so answer
    // exactly by rank.
    const std::size_t count = b_.size();
    if (count == 0) return 0;
    auto i = static_cast<std::size_t>(static_cast<double>(count) * q);
    if (i > 0) --i;
    if (!sorted_) {
      sortValues(b_);
      sorted_ = true;
    }
    return b_[i];
  }
  // Fresh values merged below a wide entry carry large deltas until a
  // compression folds them; walking such an uncompressed summary stops at its
  // first entry, so compress whenever this query merged anything.
  const bool merged = !b_.empty();
  flush();
  if (merged) compress();
  return querySummary(q);
}

double Stream::querySummary(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t) / 2);
  Sample p = l_[0];
  double r = 0;
  // r is the rank just before c: p's width counts before c is judged.
  for (std::size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    r += p.Width;
    if (r + c.Width + c.Delta > t) return p.Value;
    p = c;
  }
  return p.Value;
}

void Stream::Reset() {
  l_.clear();
  n_ = 0;
  b_.clear();
  sorted_ = true;
}

void Stream::SetEpsilon(double eps) {
  if (!(eps >= 0) || std::isinf(eps)) {
    throw std::invalid_argument("quantile epsilon must be finite and not negative: " +
                                text::FormatFloat(eps));
  }
  epsilon_ = eps;
}

}  // namespace bw::perks::quantile
