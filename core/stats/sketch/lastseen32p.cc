/*
 * Packs a stored value into the high half of each 64-bit cell and the key's low 32 bits into the
 * low half, so a read can tell the key's own cell from one another key overwrote. storedValue
 * keeps stored values non-zero and non-decreasing. Both writers grade the write from the old cells
 * and pass that grade to count, which advances the usage bounds.
 */
#include "core/stats/sketch/lastseen32p.h"

#include <algorithm>
#include <limits>

namespace bw::core::stats::sketch::lastseen32p {

namespace {
inline uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }
inline uint32_t high32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
}  // namespace

Result<std::unique_ptr<Sketch>> NewSketch(int64_t capacity) {
  auto rows = lastseen::RowLengths(capacity);
  if (!rows) return Fail(rows.error());
  auto s = std::make_unique<Sketch>();
  s->rows_ = internal::Rows<uint64_t>(*rows);
  // The reported capacity is derived from the first row rather than the request; for example, a
  // first row of 11 gives (77 + 9) / 10 = 8.
  s->capacity_ = lastseen::CapacityField(*rows);
  return s;
}

uint32_t Sketch::storedValue(uint32_t value) {
  if (first_value_ == 0) {
    // Zero is raised to 1 so that no packed cell is ever 0, the mark of an empty cell.
    const uint32_t v = value == 0 ? 1 : value;
    first_value_ = last_value_ = v;
    return v;
  }
  // An older value is stored as the newest so far; for example, after 5, passing 3 stores 5.
  last_value_ = std::max(value, last_value_);
  return last_value_;
}

void Sketch::count(SeenCertainty c) {
  if (c == SeenCertainty::kNotSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (c == SeenCertainty::kMaybeSeen) {
    ++used_upper_;
  }
}

SeenCertainty Sketch::Update(uint64_t key, uint32_t value) {
  const uint64_t cell = (static_cast<uint64_t>(storedValue(value)) << 32) | low32(key);
  auto certainty = SeenCertainty::kMaybeSeen;
  for (int r = 0; r < lastseen::kRows; ++r) {
    uint64_t& c = rows_.At(r, key);
    // Once an empty cell is met the write is certainly new, and a later fingerprint match cannot
    // upgrade it.
    if (certainty != SeenCertainty::kNotSeen) {
      if (c == 0) {
        certainty = SeenCertainty::kNotSeen;
      } else if (low32(c) == low32(key)) {
        certainty = SeenCertainty::kSeen;
      }
    }
    c = cell;
  }
  count(certainty);
  return certainty;
}

std::pair<uint32_t, SeenCertainty> Sketch::Lookup(uint64_t key) const {
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (int r = 0; r < lastseen::kRows; ++r) {
    const uint64_t c = rows_.At(r, key);
    if (c == 0) return {0, SeenCertainty::kNotSeen};
    // A match still answers kNotSeen if a later row is empty, since every update fills all seven
    // of the key's cells.
    if (low32(c) == low32(key)) {
      for (int rest = r + 1; rest < lastseen::kRows; ++rest) {
        if (rows_.At(rest, key) == 0) return {0, SeenCertainty::kNotSeen};
      }
      return {high32(c), SeenCertainty::kSeen};
    }
    m = std::min(m, high32(c));
  }
  return {m, SeenCertainty::kMaybeSeen};
}

std::pair<uint32_t, SeenCertainty> Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  const uint64_t cell = (static_cast<uint64_t>(storedValue(value)) << 32) | low32(key);
  // Lookup's answer over the old cells.
  uint32_t m = std::numeric_limits<uint32_t>::max();
  bool empty = false;
  bool matched = false;
  uint32_t matchValue = 0;
  // Update's certainty over the same cells.
  auto certainty = SeenCertainty::kMaybeSeen;
  for (int r = 0; r < lastseen::kRows; ++r) {
    uint64_t& c = rows_.At(r, key);
    if (c == 0) {
      empty = true;
    } else if (!empty && !matched) {
      if (low32(c) == low32(key)) {
        matched = true;
        matchValue = high32(c);
      } else {
        m = std::min(m, high32(c));
      }
    }
    if (certainty != SeenCertainty::kNotSeen) {
      if (c == 0) {
        certainty = SeenCertainty::kNotSeen;
      } else if (low32(c) == low32(key)) {
        certainty = SeenCertainty::kSeen;
      }
    }
    c = cell;
  }
  count(certainty);
  if (empty) return {0, SeenCertainty::kNotSeen};
  if (matched) return {matchValue, SeenCertainty::kSeen};
  return {m, SeenCertainty::kMaybeSeen};
}

void Sketch::Reset() {
  rows_.Clear();
  used_lower_ = used_upper_ = first_value_ = last_value_ = 0;
}

}  // namespace bw::core::stats::sketch::lastseen32p
