#pragma once
// A lossy set of 64-bit keys held as 32-bit fingerprints in seven rows:
// "seen", "maybe seen" (every cell taken by other fingerprints) or "not
// seen". Memory is fixed at construction (4 bytes a cell). No locking: one
// owner task, or the owner's own lock.

#include <cstdint>
#include <memory>
#include <string>

#include "core/stats/sketch/rows_internal.h"
#include "core/stats/sketch/seen_certainty.h"
#include "errors/errors.h"

namespace bw::core::stats::sketch::set {

using SeenCertainty = sketch::SeenCertainty;

// The fingerprint of a key whose low and high 32 bits are both 0.
inline constexpr uint32_t kZeroFingerprint = 0x89A50209;

// The key's low 32 bits; if 0 its high 32 bits; if 0 too kZeroFingerprint.
uint32_t Fingerprint(uint64_t key);

class Sketch {
 public:
  SeenCertainty Update(uint64_t key);
  SeenCertainty Lookup(uint64_t key) const;
  // Empties every cell and the counters.
  void Reset();
  std::string String() const { return rows_.String(); }

  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return used_lower_; }
  uint32_t UsedUpper() const { return used_upper_; }
  uint32_t RowLength(int row) const { return rows_.Length(row); }

 private:
  friend Result<std::unique_ptr<Sketch>> NewSketch(int64_t capacity);
  internal::Rows<uint32_t> rows_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// lastseen::kUnsupportedSize for a capacity the prime table cannot serve.
Result<std::unique_ptr<Sketch>> NewSketch(int64_t capacity);

}  // namespace bw::core::stats::sketch::set
