#pragma once
// Unpacking gzip data in tests and the fakes (test support; never shipped).

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace bw::testing::gzip {

// The bytes of the one gzip member in, which must be all of in. Fails with
// "gunzip: <why>" when in is not such a member (corrupt, truncated, or
// followed by more bytes) or unpacks to more than max bytes.
Result<std::string> Gunzip(std::string_view in, size_t max = std::numeric_limits<size_t>::max());

}  // namespace bw::testing::gzip
