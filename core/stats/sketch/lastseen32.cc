/*
 * Sizes seven rows from the shared prime table, then writes a value into the key's cell in every
 * row and reads back the smallest of those cells.
 */
#include "core/stats/sketch/lastseen32.h"

#include <algorithm>
#include <limits>

namespace bw::core::stats::sketch::lastseen32 {

Result<Sketch> NewSketch(int64_t capacity) {
  auto rows = lastseen::RowLengths(capacity);
  if (!rows) return Fail(rows.error());
  Sketch s;
  s.rows_ = internal::Rows<uint32_t>(*rows);
  return s;
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  bool all = true;
  for (int r = 0; r < lastseen::kRows; ++r) {
    uint32_t& c = rows_.At(r, key);
    if (c == 0) all = false;
    c = value;
  }
  return all;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (int r = 0; r < lastseen::kRows; ++r) {
    const uint32_t c = rows_.At(r, key);
    // An empty cell means the key was never written or was cleared, so no minimum is taken.
    if (c == 0) return 0;
    m = std::min(m, c);
  }
  return m;
}

}  // namespace bw::core::stats::sketch::lastseen32
