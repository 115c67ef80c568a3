#pragma once
// The fixed-capacity, index-linked circular list behind u64dllist and
// stringdllist. Its storage grows with the elements held, up to the
// capacity, and is never given back: capacities are upper bounds (20,000
// digests) that a long-lived process seldom reaches, and storage made for
// all of them at construction stayed resident unused.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "errors/errors.h"

namespace bw::proto::utils::internal {

using IdxType = uint32_t;
inline constexpr IdxType kNone = std::numeric_limits<IdxType>::max();

inline constexpr errors::Sentinel kInvalidListCapacity{"invalid list capacity"};

template <typename T>
class DList {
 public:
  using ElemType = T;
  struct tnode {
    T val{};
    IdxType prev = kNone;
    IdxType next = kNone;  // kNone: the slot is free
  };

  // capacity 0 (and the none index itself) fail with "invalid list capacity".
  static Result<std::unique_ptr<DList>> New(IdxType capacity) {
    if (capacity == 0 || capacity == kNone) return Fail(kInvalidListCapacity);
    return std::unique_ptr<DList>(new DList(capacity));
  }

  // The list must not be full.
  IdxType PushBack(T v) {
    if (length_ == capacity_) throw std::logic_error("PushBack on a full list");
    if (length_ == node_.size()) grow();
    const IdxType idx = freelist_[length_];
    node_[idx].val = std::move(v);
    ++length_;
    if (first_ == kNone) {
      node_[idx].prev = node_[idx].next = idx;
      first_ = idx;
    } else {
      const IdxType first = first_;
      const IdxType last = node_[first].prev;
      node_[idx].prev = last;
      node_[idx].next = first;
      node_[last].next = idx;
      node_[first].prev = idx;
    }
    return idx;
  }

  // (new index, evicted index or kNone, evicted value or T{}).
  std::tuple<IdxType, IdxType, T> ForceBack(T v) {
    IdxType evictedIdx = kNone;
    T evicted{};
    if (length_ == capacity_) {
      evictedIdx = first_;
      evicted = Remove(first_);
    }
    return {PushBack(std::move(v)), evictedIdx, std::move(evicted)};
  }

  void MoveToBack(IdxType idx) {
    const IdxType front = first_;
    const IdxType back = node_[front].prev;
    if (idx == back) return;
    if (idx == front) {
      first_ = node_[idx].next;  // circular: the old front is now the back
      return;
    }
    const IdxType prev = node_[idx].prev, next = node_[idx].next;
    node_[prev].next = next;
    node_[next].prev = prev;
    node_[idx].next = front;
    node_[front].prev = idx;
    node_[idx].prev = back;
    node_[back].next = idx;
  }

  T Remove(IdxType idx) {
    if (length_ == 0 || idx >= node_.size() || node_[idx].next == kNone) {
      throw std::logic_error("Remove and item not present");
    }
    --length_;
    freelist_[length_] = idx;
    if (length_ == 0) {
      first_ = kNone;
    } else {
      if (idx == first_) first_ = node_[idx].next;
      node_[node_[idx].next].prev = node_[idx].prev;
      node_[node_[idx].prev].next = node_[idx].next;
    }
    node_[idx].next = kNone;
    return std::move(node_[idx].val);
  }

  const T& Get(IdxType idx) const {
    if (idx >= node_.size() || node_[idx].next == kNone) throw std::logic_error("Get with invalid idx");
    return node_[idx].val;
  }

  IdxType Front() const { return first_; }
  IdxType Back() const { return first_ == kNone ? kNone : node_[first_].prev; }
  IdxType Prev(IdxType idx) const { return node_[idx].prev; }
  IdxType Next(IdxType idx) const { return node_[idx].next; }
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }

 private:
  explicit DList(IdxType capacity) : capacity_(capacity) {}

  // Called when every node made is in use: makes one more, with room
  // doubled (at most to the capacity).
  void grow() {
    if (node_.size() == node_.capacity()) {
      const size_t room = std::min<size_t>(capacity_, std::max<size_t>(16, 2 * node_.size()));
      node_.reserve(room);
      freelist_.reserve(room);
    }
    freelist_.push_back(static_cast<IdxType>(node_.size()));
    node_.emplace_back();
  }

  std::vector<tnode> node_;        // the nodes made so far (at most capacity_)
  std::vector<IdxType> freelist_;  // one per node; entries from length_ on: free nodes, a stack
  IdxType first_ = kNone;          // front (oldest)
  IdxType length_ = 0;
  IdxType capacity_;
};

}  // namespace bw::proto::utils::internal
