#include "proto/utils/u64index.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace bw::proto::utils {

namespace {

// The smallest power of two whose 11/16 holds n (at least 16 slots).
size_t slotsFor(size_t n) { return std::bit_ceil(std::max<size_t>(16, n * 16 / 11 + 1)); }

}  // namespace

U64Index::U64Index(size_t expected) {
  const size_t n = slotsFor(expected);
  slots_ = std::make_unique<Slot[]>(n);
  mask_ = n - 1;
}

void U64Index::place(uint64_t key, uint32_t pos) {
  size_t i = home(key);
  while (slots_[i].pos != kNoPosition) i = (i + 1) & mask_;
  slots_[i] = Slot{key, pos};
}

void U64Index::grow() {
  const size_t old = mask_ + 1;
  std::unique_ptr<Slot[]> previous = std::move(slots_);
  const size_t n = slotsFor(used_ + 1);
  slots_ = std::make_unique<Slot[]>(n);
  mask_ = n - 1;
  for (size_t i = 0; i < old && previous; ++i) {
    if (previous[i].pos != kNoPosition) place(previous[i].key, previous[i].pos);
  }
}

void U64Index::Set(uint64_t key, uint32_t pos) {
  if (pos == kNoPosition) throw std::invalid_argument("U64Index: kNoPosition is not a position");
  if ((used_ + 1) * 16 > (mask_ + 1) * 11) grow();
  size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.pos == kNoPosition) break;
    if (s.key == key) {
      s.pos = pos;
      return;
    }
  }
  slots_[i] = Slot{key, pos};
  ++used_;
}

bool U64Index::Erase(uint64_t key) {
  if (used_ == 0) return false;
  size_t i = home(key);
  for (;; i = (i + 1) & mask_) {
    if (slots_[i].pos == kNoPosition) return false;
    if (slots_[i].key == key) break;
  }
  // Backward shift: every later key of the run whose home is not in
  // (i, j] moves into the hole, so lookups never meet a gap before their
  // key and no tombstones pile up.
  for (size_t j = (i + 1) & mask_; slots_[j].pos != kNoPosition; j = (j + 1) & mask_) {
    const size_t h = home(slots_[j].key);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  --used_;
  return true;
}

void U64Index::Clear() {
  for (size_t i = 0; i <= mask_; ++i) slots_[i] = Slot{};
  used_ = 0;
}

}  // namespace bw::proto::utils
