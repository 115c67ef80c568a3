#pragma once
// CRC-64 with the ECMA-182 polynomial in its reflected form (0xC96C5795D7870F42),
// initial value and final xor all ones: "123456789" gives 0x995DC9BBDF1939FA.
// The table is built once; every call is safe from any thread.

#include <cstdint>
#include <string_view>

namespace bw::queryagent::tagrate {

// Continues crc over more bytes: Crc64Update(Crc64Update(0, a), b) is the
// checksum of a followed by b.
uint64_t Crc64Update(uint64_t crc, std::string_view bytes);

inline uint64_t Crc64(std::string_view bytes) { return Crc64Update(0, bytes); }

}  // namespace bw::queryagent::tagrate
