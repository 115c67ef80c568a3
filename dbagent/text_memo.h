#pragma once
// A memo of values by short text (a database, user, client host, verb or
// tag text), looked up several times for every execution. One flat array:
// open addressing with linear probing, a power-of-two number of slots, at
// most half of them used, each slot with its text's hash. A node map keyed
// by text cost a call to the library's byte hash, a division by its prime
// bucket count and a node to follow per lookup: together a tenth of the
// time of ingesting an execution.
//
// Bounded: once maxEntries texts are held, the next new one empties the
// memo first, so odd inputs cannot make it grow for ever. References to
// held values stay valid until the next Insert or Clear. No locking.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw::dbagent {

// A 64-bit hash of a text, in a few multiplies for the short texts memoised
// here; not for anything an adversary could aim collisions at beyond a
// slower lookup.
inline uint64_t HashText(std::string_view s) {
  const auto load = [](const char* p, size_t n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
  };
  const size_t n = s.size();
  const char* p = s.data();
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
  const auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) mix(load(p + i, 8));
  if (n >= 8) {
    if (i < n) mix(load(p + n - 8, 8));  // the tail, overlapping
  } else if (n >= 4) {
    mix(load(p, 4) | (load(p + n - 4, 4) << 32));
  } else if (n > 0) {
    mix(static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  }
  h = (h ^ (h >> 29)) * 0x94d049bb133111ebull;
  return h ^ (h >> 32);
}

template <typename V>
class TextMemo {
 public:
  explicit TextMemo(size_t maxEntries) : maxEntries_(maxEntries) {}

  // The value held for text, or null.
  V* Find(std::string_view text) { return find(text, HashText(text)); }

  // The value held for text; when there is none, holds make(text) (which
  // must not use this memo) and returns it.
  template <typename Make>
  V& Get(std::string_view text, Make&& make) {
    const uint64_t h = HashText(text);
    if (V* v = find(text, h)) return *v;
    V value = make(text);
    return insert(text, h, std::move(value));
  }

  // Forgets every text; the slots keep the room they grew to.
  void Clear() {
    if (used_ == 0) return;
    for (auto& s : slots_) {
      if (!s.used) continue;
      s.used = false;
      s.text.clear();
      s.value = V{};
    }
    used_ = 0;
  }

  size_t Size() const { return used_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    bool used = false;
    std::string text;
    V value{};
  };

  V* find(std::string_view text, uint64_t h) {
    if (used_ == 0) return nullptr;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == h && s.text == text) return &s.value;
    }
  }

  V& insert(std::string_view text, uint64_t h, V value) {
    if (used_ >= maxEntries_) Clear();
    if (2 * (used_ + 1) > slots_.size()) grow();
    size_t i = h & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    Slot& s = slots_[i];
    s.hash = h;
    s.used = true;
    s.text.assign(text);
    s.value = std::move(value);
    ++used_;
    return s.value;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t n = old.empty() ? 16 : 2 * old.size();
    slots_ = std::vector<Slot>(n);
    mask_ = n - 1;
    for (auto& s : old) {
      if (!s.used) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  size_t maxEntries_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

}  // namespace bw::dbagent
