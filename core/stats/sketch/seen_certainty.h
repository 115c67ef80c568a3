#pragma once

#include <cstdint>

namespace bw::core::stats::sketch {

// How sure a lossy sketch is that it has seen a key.
enum class SeenCertainty : uint8_t {
  kNotSeen = 0,    // one of the key's cells was empty: certainly new
  kMaybeSeen = 1,  // every cell taken, none by this key's fingerprint
  kSeen = 2,       // a cell carries the key's fingerprint and none is empty
};

}  // namespace bw::core::stats::sketch
