#pragma once
// The least-recently-used set behind u64lru and stringlru: a DList of keys
// (oldest at the front) and a map from key to node index.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "proto/utils/dllist_internal.h"

namespace bw::proto::utils::internal {

enum class PushStatus : uint8_t {
  kNew = 0,      // the key was new and nothing was evicted
  kPresent = 1,  // the key was held and became the most recent
  kEvicted = 2,  // the key was new and the oldest key was evicted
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
    auto l = std::unique_ptr<Lru>(new Lru(std::move(*list)));
    l->known_.reserve(static_cast<size_t>(capacity));
    return l;
  }

  // (evicted key or K{}, status).
  std::pair<K, PushStatus> Push(const K& key) {
    if (auto it = known_.find(key); it != known_.end()) {
      list_->MoveToBack(it->second);
      return {K{}, PushStatus::kPresent};
    }
    auto [idx, evictedIdx, evicted] = list_->ForceBack(key);
    PushStatus status = PushStatus::kNew;
    if (evictedIdx != kNone) {
      known_.erase(evicted);
      status = PushStatus::kEvicted;
    }
    known_[key] = idx;
    return {std::move(evicted), status};
  }

  bool Evict(const K& key) {
    auto it = known_.find(key);
    if (it == known_.end()) return false;
    const IdxType idx = it->second;
    known_.erase(it);
    list_->Remove(idx);
    return true;
  }

  bool Refresh(const K& key) {
    auto it = known_.find(key);
    if (it == known_.end()) return false;
    list_->MoveToBack(it->second);
    return true;
  }

  IdxType Len() const { return list_->Len(); }
  IdxType Cap() const { return list_->Cap(); }
  const DList<K>& List() const { return *list_; }

 private:
  explicit Lru(std::unique_ptr<DList<K>> list) : list_(std::move(list)) {}
  std::unique_ptr<DList<K>> list_;
  std::unordered_map<K, IdxType> known_;  // every key in list_, at its index
};

}  // namespace bw::proto::utils::internal
