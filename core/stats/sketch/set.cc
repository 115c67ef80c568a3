/*
 * Update writes a key's fingerprint into its cell in each of the seven rows and grades what it
 * overwrote, while Lookup grades the same cells without writing. Both read a zero cell as empty,
 * so Fingerprint never returns zero, and Reset zeroes the cells and both counters together.
 */
#include "core/stats/sketch/set.h"

namespace bw::core::stats::sketch::set {

// Zero would read as an empty cell, so every branch returns a nonzero value; for example, key
// 0x700000000 gives 7.
uint32_t Fingerprint(uint64_t key) {
  if (auto lo = static_cast<uint32_t>(key); lo != 0) return lo;
  if (auto hi = static_cast<uint32_t>(key >> 32); hi != 0) return hi;
  return kZeroFingerprint;
}

Result<std::unique_ptr<Sketch>> NewSketch(int64_t capacity) {
  auto rows = lastseen::RowLengths(capacity);
  if (!rows) return Fail(rows.error());
  auto s = std::make_unique<Sketch>();
  s->rows_ = internal::Rows<uint32_t>(*rows);
  s->capacity_ = lastseen::CapacityField(*rows);
  return s;
}

SeenCertainty Sketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  auto certainty = SeenCertainty::kMaybeSeen;
  for (int r = 0; r < lastseen::kRows; ++r) {
    uint32_t& c = rows_.At(r, key);
    // Once an empty cell is found, the key is certainly new and later rows cannot change that.
    // Every cell is still overwritten.
    if (certainty != SeenCertainty::kNotSeen) {
      if (c == 0) {
        certainty = SeenCertainty::kNotSeen;
      } else if (c == f) {
        certainty = SeenCertainty::kSeen;
      }
    }
    c = f;
  }
  // used_lower_ counts only keys that are certainly new, and used_upper_ counts those plus the
  // ones only maybe seen.
  if (certainty == SeenCertainty::kNotSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (certainty == SeenCertainty::kMaybeSeen) {
    ++used_upper_;
  }
  return certainty;
}

SeenCertainty Sketch::Lookup(uint64_t key) const {
  const uint32_t f = Fingerprint(key);
  for (int r = 0; r < lastseen::kRows; ++r) {
    const uint32_t c = rows_.At(r, key);
    if (c == 0) return SeenCertainty::kNotSeen;
    if (c == f) {
      for (int rest = r + 1; rest < lastseen::kRows; ++rest) {
        if (rows_.At(rest, key) == 0) return SeenCertainty::kNotSeen;
      }
      return SeenCertainty::kSeen;
    }
  }
  return SeenCertainty::kMaybeSeen;
}

void Sketch::Reset() {
  rows_.Clear();
  used_lower_ = used_upper_ = 0;
}

}  // namespace bw::core::stats::sketch::set
