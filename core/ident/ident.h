#pragma once
// 64-bit identifiers of names and query texts: the first 8 bytes of the MD5
// digest read big-endian. The query identifier of the whole agent is
// IDFromString of the normalised query text. Stateless; safe from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace bw::core::ident {

// The 16-byte MD5 digest of bytes. Throws std::runtime_error only when the
// crypto library cannot provide MD5 at all (a broken installation).
std::array<unsigned char, 16> MD5Sum(std::string_view bytes);

// The first 8 bytes of MD5(bytes) as a big-endian unsigned 64-bit integer;
// "abc" gives 10376663631224000432 (0x900150983cd24fb0).
uint64_t IDFromBytes(std::string_view bytes);

// IDFromBytes of the text's bytes.
uint64_t IDFromString(std::string_view text);

}  // namespace bw::core::ident
