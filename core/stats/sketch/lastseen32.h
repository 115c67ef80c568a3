#pragma once
// A last-seen sketch: for a 64-bit key, the last 32-bit value written for it,
// in memory fixed at construction. Lossy: keys share cells, so a lookup can
// answer a value written by other keys (never one older than the key's own).
//
// A Sketch is a value whose copies share the cells. No locking: one owner
// task, or the owner's own lock.

#include <cstdint>
#include <string>

#include "core/stats/sketch/rows_internal.h"
#include "errors/errors.h"

namespace bw::core::stats::sketch::lastseen32 {

class Sketch {
 public:
  // Writes value into the key's seven cells; true when all seven were
  // occupied before. Writing 0 empties them.
  bool Update(uint64_t key, uint32_t value);
  // 0 when any of the key's cells is empty, else the smallest of them.
  uint32_t Lookup(uint64_t key) const;
  // Empties every cell.
  void Reset() { rows_.Clear(); }
  // One "Modulus <len>: [cells]" line per row.
  std::string String() const { return rows_.String(); }

  uint32_t RowLength(int row) const { return rows_.Length(row); }
  size_t Bytes() const { return rows_.Bytes(); }

 private:
  friend Result<Sketch> NewSketch(int64_t capacity);
  internal::Rows<uint32_t> rows_;
};

// lastseen::kUnsupportedSize for a capacity the prime table cannot serve.
Result<Sketch> NewSketch(int64_t capacity);

}  // namespace bw::core::stats::sketch::lastseen32
