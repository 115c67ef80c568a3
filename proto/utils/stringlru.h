#pragma once
// A least-recently-used set of texts with a fixed capacity: once full, every
// new key evicts the oldest; a push of a held key makes it the newest. No
// locking: the owner guards it.

#include <memory>
#include <string>

#include "proto/utils/lru_internal.h"
#include "proto/utils/stringdllist.h"

namespace bw::proto::utils::stringlru {

using PushStatus = internal::PushStatus;

class Lru {
 public:
  // (evicted key or "", status).
  std::pair<std::string, PushStatus> Push(const std::string& key) { return impl_->Push(key); }
  bool Evict(const std::string& key) { return impl_->Evict(key); }
  uint32_t Len() const { return impl_->Len(); }

 private:
  friend Result<std::unique_ptr<Lru>> New(int64_t capacity);
  explicit Lru(std::unique_ptr<internal::Lru<std::string>> impl) : impl_(std::move(impl)) {}
  std::unique_ptr<internal::Lru<std::string>> impl_;
};

// "invalid list capacity" for a capacity below 1.
Result<std::unique_ptr<Lru>> New(int64_t capacity);

}  // namespace bw::proto::utils::stringlru
