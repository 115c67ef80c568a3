/*
 * Table-driven CRC-64 update that takes one byte per step, with the table computed at compile
 * time.
 */
#include "queryagent/tagrate/crc64.h"

#include <array>

namespace bw::queryagent::tagrate {

namespace {

constexpr uint64_t kECMAReflected = 0xC96C5795D7870F42ull;

constexpr std::array<uint64_t, 256> makeTable() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int j = 0; j < 8; ++j) crc = (crc & 1) ? (crc >> 1) ^ kECMAReflected : crc >> 1;
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kTable = makeTable();

}  // namespace

uint64_t Crc64Update(uint64_t crc, std::string_view bytes) {
  // Inverting on entry and on exit lets calls chain: a previous result is turned back into the
  // running register before more bytes are added.
  crc = ~crc;
  for (unsigned char c : bytes) crc = kTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace bw::queryagent::tagrate
