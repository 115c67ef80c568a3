#pragma once
// A least-recently-used set of unsigned 64-bit keys with a fixed capacity:
// once full, every new key evicts the oldest; a push of a held key or a
// Refresh makes it the newest. No locking: the owner guards it.

#include <cstdint>
#include <memory>
#include <string>

#include "proto/utils/lru_internal.h"
#include "proto/utils/u64dllist.h"

namespace bw::proto::utils::u64lru {

using PushStatus = internal::PushStatus;

class Lru {
 public:
  // (evicted key or 0, status).
  std::pair<uint64_t, PushStatus> Push(uint64_t key) { return impl_->Push(key); }
  // true when the key was held and is now removed.
  bool Evict(uint64_t key) { return impl_->Evict(key); }
  // true when the key was held and is now the newest; else nothing changes.
  bool Refresh(uint64_t key) { return impl_->Refresh(key); }
  uint32_t Len() const { return impl_->Len(); }
  uint32_t Cap() const { return impl_->Cap(); }
  // The keys in decimal, newest first, separated by single blanks.
  std::string String() const;

 private:
  friend Result<std::unique_ptr<Lru>> New(int64_t capacity);
  explicit Lru(std::unique_ptr<internal::Lru<uint64_t>> impl) : impl_(std::move(impl)) {}
  std::unique_ptr<internal::Lru<uint64_t>> impl_;
};

// "invalid list capacity" for a capacity below 1.
Result<std::unique_ptr<Lru>> New(int64_t capacity);

}  // namespace bw::proto::utils::u64lru
