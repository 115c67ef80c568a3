#pragma once
// A hash index from unsigned 64-bit keys to 32-bit positions, held in one
// flat array: open addressing with linear probing, a power-of-two number of
// slots, at most 11/16 of them used. A lookup costs a multiply-and-shift
// mix of the key and, usually, one cache line; a node-based map costs a
// division by its prime bucket count and two or more lines (bucket, node).
// That difference is most of the time of the query-analysis hot path,
// which looks up a query identifier several times per execution.
//
// Positions are whatever the owner stores (list slots, indexes into its own
// storage), anything but kNoPosition. No locking: the owner guards it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace bw::proto::utils {

class U64Index {
 public:
  static constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

  // Room for expected keys before the first growth (always some).
  explicit U64Index(size_t expected = 0);
  U64Index(const U64Index&) = delete;
  U64Index& operator=(const U64Index&) = delete;

  // The position stored for key, or kNoPosition.
  uint32_t Find(uint64_t key) const {
    if (used_ == 0) return kNoPosition;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == kNoPosition) return kNoPosition;
      if (s.key == key) return s.pos;
    }
  }

  // The position stored for key; when there is none, stores pos (not
  // kNoPosition) and returns it.
  uint32_t FindOrInsert(uint64_t key, uint32_t pos) {
    if ((used_ + 1) * 16 > Slots() * 11) grow();
    size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos == kNoPosition) break;
      if (s.key == key) return s.pos;
    }
    slots_[i] = Slot{key, pos};
    ++used_;
    return pos;
  }

  // Stores pos (not kNoPosition) under key, replacing any earlier position.
  void Set(uint64_t key, uint32_t pos);
  // Removes key; false when it was not there.
  bool Erase(uint64_t key);
  void Clear();
  size_t Size() const { return used_; }
  // Slots held (each 16 bytes), for memory accounting.
  size_t Slots() const { return mask_ + 1; }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t pos = kNoPosition;  // kNoPosition: the slot is free
  };

  // A full 64-bit mix (the finaliser of splitmix64): identifiers that share
  // their low or high bits still spread over every slot.
  size_t home(uint64_t key) const {
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9ull;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebull;
    key ^= key >> 31;
    return static_cast<size_t>(key) & mask_;
  }
  void grow();
  void place(uint64_t key, uint32_t pos);

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;  // slots - 1
  size_t used_ = 0;
};

}  // namespace bw::proto::utils
