#pragma once
// Type descriptions as they travel. Internal to recordstream.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "recordstream/value.h"

namespace bw::recordstream {

// Type numbers of the built-in types; described types start at kFirstUserId.
inline constexpr int32_t kIdBool = 1;
inline constexpr int32_t kIdInt = 2;
inline constexpr int32_t kIdUint = 3;
inline constexpr int32_t kIdFloat = 4;
inline constexpr int32_t kIdBytes = 5;
inline constexpr int32_t kIdString = 6;
inline constexpr int32_t kIdComplex = 7;
inline constexpr int32_t kIdInterface = 8;
inline constexpr int32_t kFirstUserId = 65;

// One described type (kind kSlice, kArray, kMap, kStruct or kOpaque).
struct WireType {
  Kind kind = Kind::kInvalid;
  std::string name;
  int32_t elem = 0;  // slices, arrays, maps
  int32_t key = 0;   // maps
  int64_t len = 0;   // arrays
  std::vector<std::pair<std::string, int32_t>> fields;  // structs
};

}  // namespace bw::recordstream
