/*
 * Encodes observations and sample points in the aggregator's text-line and binbuf forms. Both text
 * entry points share encodeLine, and both binbuf entry points share the encodeBinbuf template.
 * That template writes records after a 16-byte header, stops at the first record that would pass
 * the limit, and writes the header last, only when at least one record went in.
 */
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
  // 24 bytes hold the 20 digits of the largest uint64_t.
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

void encodeLine(std::string& out, uint64_t host, std::string_view name, double value, uint8_t type) {
  switch (type) {
    case telemetry::kTypeCount:
    case telemetry::kTypeDerive:
    case telemetry::kTypeGauge:
    case telemetry::kTypeTiming:
      break;
    default:
      // The type is checked before anything is appended, so a bad letter leaves out unchanged.
      throw std::logic_error(std::string("unimplemented type") + static_cast<char>(type));
  }
  if (host > 0) {
    appendUint(out, host);
    out.push_back(' ');
  }
  out += name;
  out.push_back(' ');
  if (type == telemetry::kTypeTiming) {
    // Timings are divided by 1000 before printing: 2500 becomes 2.5 followed by "us".
    text::AppendFloatPlain(out, value / 1000);
    out += "us";
  } else {
    text::AppendFloatPlain(out, value);
  }
  out.push_back(' ');
  out.push_back(static_cast<char>(type));
}

// One binbuf message from the front of items. skipLong: a name too long for
// the length byte is passed over (and counted as taken) instead of ending
// the message.
template <typename T, typename NameOf>
BinbufTake encodeBinbuf(uint64_t host, uint32_t timestamp, std::span<const T> items, std::span<std::byte> buf,
                        bool skipLong, NameOf nameOf) {
  if (items.empty() || buf.size() < kBinbufHeaderBytes) return {};
  // The length and count fields are 16 bits wide.
  const size_t limit = std::min<size_t>(buf.size(), 0xFFFF);
  size_t at = kBinbufHeaderBytes;
  size_t taken = 0;
  size_t n = 0;
  std::byte* p = buf.data();
  for (const T& item : items) {
    const std::string_view name = nameOf(item);
    if (name.size() > kMaxBinbufNameBytes) {
      if (!skipLong) break;
      ++taken;
      continue;
    }
    const size_t rec = kBinbufRecordFixedBytes + name.size();
    // at never exceeds limit, so limit - at does not wrap; with 508 bytes, four records of 123
    // bytes reach exactly 508, and a fifth, needing 123 with 0 left, ends the message.
    if (rec > limit - at) break;
    putBE64(p + at, std::bit_cast<uint64_t>(item.Value));
    p[at + 8] = std::byte(item.Type);
    p[at + 9] = std::byte(static_cast<uint8_t>(name.size()));
    std::memcpy(p + at + 10, name.data(), name.size());
    at += rec;
    ++n;
    ++taken;
  }
  // With no record written the header is left alone, so buf keeps its old bytes.
  if (n == 0) return {taken, 0};
  putBE16(p, static_cast<uint16_t>(at));
  putBE16(p + 2, static_cast<uint16_t>(n));
  putBE64(p + 4, host);
  putBE32(p + 12, timestamp);
  return {taken, n};
}

}  // namespace

void EncodePoint(std::string& out, uint64_t host, const telemetry::Specimen& p) {
  encodeLine(out, host, p.Name.View(), p.Value, p.Type);
}

void EncodeObservation(std::string& out, const telemetry::Observation& o) {
  encodeLine(out, o.Host, o.Name, o.Value, o.Type);
}

size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::span<std::byte> buf) {
  // The header's host and timestamp come from the first observation, so an empty span must return
  // before that is read.
  if (obs.empty()) return 0;
  return encodeBinbuf(obs.front().Host, obs.front().Timestamp.Seconds(), obs, buf, false,
                      [](const telemetry::Observation& o) { return std::string_view(o.Name); })
      .encoded;
}

BinbufTake EncodePointsBinbuf(uint64_t host, ts::Ts timestamp, std::span<const telemetry::Specimen> points,
                              std::span<std::byte> buf) {
  return encodeBinbuf(host, timestamp.Seconds(), points, buf, true,
                      [](const telemetry::Specimen& p) { return p.Name.View(); });
}

size_t BinbufMessageBytes(std::span<const std::byte> buf) {
  if (buf.size() < 2) return 0;
  return getBE16(buf.data());
}

}  // namespace bw::core::aggregator
