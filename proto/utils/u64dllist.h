#pragma once
// A fixed-capacity list of unsigned 64-bit values, oldest at the front, with
// constant-time push, move-to-back and removal by node index. No locking.

#include <cstdint>

#include "proto/utils/dllist_internal.h"

namespace bw::proto::utils::u64dllist {

using ElemType = uint64_t;
using IdxType = internal::IdxType;
inline constexpr IdxType kNoneIdx = internal::kNone;
using List = internal::DList<ElemType>;

// "invalid list capacity" for 0.
inline Result<std::unique_ptr<List>> New(IdxType capacity) { return List::New(capacity); }

}  // namespace bw::proto::utils::u64dllist
