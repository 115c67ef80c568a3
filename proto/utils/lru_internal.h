#pragma once
// The least-recently-used set behind u64lru and stringlru: a DList of keys
// (oldest at the front) and a map from key to node index.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "proto/utils/dllist_internal.h"
#include "proto/utils/u64index.h"

namespace bw::proto::utils::internal {

enum class PushStatus : uint8_t {
  kNew = 0,      // the key was new and nothing was evicted
  kPresent = 1,  // the key was held and became the most recent
  kEvicted = 2,  // the key was new and the oldest key was evicted
};

// Key to list index. A node map for most keys; 64-bit keys (query
// identifiers, looked up for every captured execution) use the flat index.
template <typename K>
class KeyIndex {
 public:
  explicit KeyIndex(size_t expected) { m_.reserve(expected); }
  IdxType Find(const K& key) const {
    auto it = m_.find(key);
    return it == m_.end() ? kNone : it->second;
  }
  void Set(const K& key, IdxType idx) { m_[key] = idx; }
  void Erase(const K& key) { m_.erase(key); }

 private:
  std::unordered_map<K, IdxType> m_;
};

template <>
class KeyIndex<uint64_t> {
 public:
  static_assert(kNone == U64Index::kNoPosition);
  // Grows with the keys held rather than sized for the capacity, which is
  // an upper bound (20,000 identifiers by default) seldom reached.
  explicit KeyIndex(size_t /*capacity*/) {}
  IdxType Find(uint64_t key) const { return ix_.Find(key); }
  void Set(uint64_t key, IdxType idx) { ix_.Set(key, idx); }
  void Erase(uint64_t key) { ix_.Erase(key); }

 private:
  U64Index ix_;
};

template <typename K>
class Lru {
 public:
  // A capacity below 1, or one a node index cannot hold, fails with
  // "invalid list capacity".
  static Result<std::unique_ptr<Lru>> New(int64_t capacity) {
    if (capacity < 1 || capacity >= static_cast<int64_t>(kNone)) return Fail(kInvalidListCapacity);
    auto list = DList<K>::New(static_cast<IdxType>(capacity));
    if (!list) return Fail(list.error());
    return std::unique_ptr<Lru>(new Lru(std::move(*list), static_cast<size_t>(capacity)));
  }

  // (evicted key or K{}, status).
  std::pair<K, PushStatus> Push(const K& key) {
    if (const IdxType held = known_.Find(key); held != kNone) {
      list_->MoveToBack(held);
      return {K{}, PushStatus::kPresent};
    }
    auto [idx, evictedIdx, evicted] = list_->ForceBack(key);
    PushStatus status = PushStatus::kNew;
    if (evictedIdx != kNone) {
      known_.Erase(evicted);
      status = PushStatus::kEvicted;
    }
    known_.Set(key, idx);
    return {std::move(evicted), status};
  }

  bool Evict(const K& key) {
    const IdxType idx = known_.Find(key);
    if (idx == kNone) return false;
    known_.Erase(key);
    list_->Remove(idx);
    return true;
  }

  bool Refresh(const K& key) {
    const IdxType idx = known_.Find(key);
    if (idx == kNone) return false;
    list_->MoveToBack(idx);
    return true;
  }

  IdxType Len() const { return list_->Len(); }
  IdxType Cap() const { return list_->Cap(); }
  const DList<K>& List() const { return *list_; }

 private:
  Lru(std::unique_ptr<DList<K>> list, size_t capacity) : list_(std::move(list)), known_(capacity) {}
  std::unique_ptr<DList<K>> list_;
  KeyIndex<K> known_;  // every key in list_, at its index
};

}  // namespace bw::proto::utils::internal
