#include "core/aggregator/encode.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

#include "text/number.h"

namespace bw::core::aggregator {
namespace {

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void putBE16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline void putBE32(std::byte* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void putBE64(std::byte* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline uint16_t getBE16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<uint16_t>(p[0]) << 8) | std::to_integer<uint16_t>(p[1]));
}

}  // namespace

void EncodeObservation(std::string& out, const telemetry::Observation& o) {
  switch (o.Type) {
    case telemetry::kTypeCount:
    case telemetry::kTypeDerive:
    case telemetry::kTypeGauge:
    case telemetry::kTypeTiming:
      break;
    default:
      throw std::logic_error(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  if (o.Host > 0) {
    appendUint(out, o.Host);
    out.push_back(' ');
  }
  out += o.Name;
  out.push_back(' ');
  if (o.Type == telemetry::kTypeTiming) {
    text::AppendFloatPlain(out, o.Value / 1000);
    out += "us";
  } else {
    text::AppendFloatPlain(out, o.Value);
  }
  out.push_back(' ');
  out.push_back(static_cast<char>(o.Type));
}

size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::span<std::byte> buf) {
  if (obs.empty() || buf.size() < kBinbufHeaderBytes) return 0;
  // The length and count fields are 16 bits wide.
  const size_t limit = std::min<size_t>(buf.size(), 0xFFFF);
  size_t at = kBinbufHeaderBytes;
  size_t n = 0;
  std::byte* p = buf.data();
  for (const auto& o : obs) {
    const size_t name_len = o.Name.size();
    if (name_len > kMaxBinbufNameBytes) break;
    const size_t rec = kBinbufRecordFixedBytes + name_len;
    if (rec > limit - at) break;
    putBE64(p + at, std::bit_cast<uint64_t>(o.Value));
    p[at + 8] = std::byte(o.Type);
    p[at + 9] = std::byte(static_cast<uint8_t>(name_len));
    std::memcpy(p + at + 10, o.Name.data(), name_len);
    at += rec;
    ++n;
  }
  if (n == 0) return 0;
  putBE16(p, static_cast<uint16_t>(at));
  putBE16(p + 2, static_cast<uint16_t>(n));
  putBE64(p + 4, obs.front().Host);
  putBE32(p + 12, obs.front().Timestamp.Seconds());
  return n;
}

size_t BinbufMessageBytes(std::span<const std::byte> buf) {
  if (buf.size() < 2) return 0;
  return getBE16(buf.data());
}

}  // namespace bw::core::aggregator
