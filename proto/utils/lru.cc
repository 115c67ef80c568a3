/*
 * Builds the public u64lru and stringlru wrappers over internal::Lru, passing its capacity failure
 * through unchanged, and formats u64lru keys newest first.
 */
#include "proto/utils/stringlru.h"
#include "proto/utils/u64lru.h"

namespace bw::proto::utils {

namespace u64lru {

Result<std::unique_ptr<Lru>> New(int64_t capacity) {
  auto impl = internal::Lru<uint64_t>::New(capacity);
  if (!impl) return Fail(impl.error());
  return std::unique_ptr<Lru>(new Lru(std::move(*impl)));
}

std::string Lru::String() const {
  std::string out;
  const auto& l = impl_->List();
  if (l.Len() == 0) return out;
  const auto front = l.Front();
  // Prev from the back walks the circular list; the break at the front is its only exit.
  for (auto idx = l.Back();; idx = l.Prev(idx)) {
    if (!out.empty()) out += ' ';
    out += std::to_string(l.Get(idx));
    if (idx == front) break;
  }
  return out;
}

}  // namespace u64lru

namespace stringlru {

Result<std::unique_ptr<Lru>> New(int64_t capacity) {
  auto impl = internal::Lru<std::string>::New(capacity);
  if (!impl) return Fail(impl.error());
  return std::unique_ptr<Lru>(new Lru(std::move(*impl)));
}

}  // namespace stringlru

}  // namespace bw::proto::utils
