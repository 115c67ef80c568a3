#pragma once
// A last-seen sketch whose cells pack the value with the key's low 32 bits
// (its fingerprint), so a lookup can tell the key's own cell from one another
// key overwrote. Stored values never decrease and are never 0: an older value
// passed later is stored as the newest value seen so far.
//
// Memory is fixed at construction (8 bytes a cell). No locking: one owner
// task, or the owner's own lock.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/stats/sketch/rows_internal.h"
#include "core/stats/sketch/seen_certainty.h"
#include "errors/errors.h"

namespace bw::core::stats::sketch::lastseen32p {

using SeenCertainty = sketch::SeenCertainty;

class Sketch {
 public:
  // Stores the value (see the value rule above) in the key's seven cells.
  SeenCertainty Update(uint64_t key, uint32_t value);
  // The value of the first row whose fingerprint matches (kSeen), 0 with
  // kNotSeen when a cell is empty, else the smallest cell value (kMaybeSeen).
  std::pair<uint32_t, SeenCertainty> Lookup(uint64_t key) const;
  // Lookup's answer from before the update, then Update, in one pass.
  std::pair<uint32_t, SeenCertainty> LookupAndUpdate(uint64_t key, uint32_t value);
  // Empties every cell and the counters; the value rule starts afresh.
  void Reset();
  // One "Modulus <len>: [packed cells]" line per row.
  std::string String() const { return rows_.String(); }

  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return used_lower_; }
  uint32_t UsedUpper() const { return used_upper_; }
  uint32_t FirstValue() const { return first_value_; }
  uint32_t LastValue() const { return last_value_; }
  uint32_t RowLength(int row) const { return rows_.Length(row); }
  size_t Bytes() const { return rows_.Bytes(); }

 private:
  friend Result<std::unique_ptr<Sketch>> NewSketch(int64_t capacity);
  uint32_t storedValue(uint32_t value);
  void count(SeenCertainty c);

  internal::Rows<uint64_t> rows_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;   // updates that certainly stored a new key
  uint32_t used_upper_ = 0;   // updates that stored a new or possibly new key
  uint32_t first_value_ = 0;  // first value stored; 0 while nothing was
  uint32_t last_value_ = 0;   // highest value stored
};

// lastseen::kUnsupportedSize for a capacity the prime table cannot serve.
Result<std::unique_ptr<Sketch>> NewSketch(int64_t capacity);

}  // namespace bw::core::stats::sketch::lastseen32p
