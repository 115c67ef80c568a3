#pragma once
// Random hexadecimal identifiers (event "uuid"s). Safe from any thread.

#include <cstddef>
#include <string>

namespace bw::core::uuid {

// n bytes from the system's cryptographic random source as lower-case
// hexadecimal, two characters per byte, no separators; the default gives the
// 32-character identifiers every caller uses.
//
// Interrupted or short reads are retried. If the source keeps failing, Rand
// throws std::runtime_error rather than hand out predictable (zero) bytes:
// a broken random source is a fault of the host, not something to paper over.
std::string Rand(size_t n = 16);

}  // namespace bw::core::uuid
