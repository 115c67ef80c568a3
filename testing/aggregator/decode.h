#pragma once
// Reading what the aggregator senders put on the wire, written from the
// message layouts alone (test support; shares no code with the encoders, so
// a fault in them cannot hide itself).
//
// Binbuf: big-endian header {length:2, count:2, host:8, second:4}, then
// count records {value bits:8, type:1, name length:1, name}.
// Text: lines "[host ]name value type", the value in plain decimal, a 't'
// value in microseconds with "us".

#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::testing::aggregator {

struct Point {
  uint64_t host = 0;
  uint32_t second = 0;  // binbuf only
  std::string name;
  double value = 0;  // as on the wire: 't' in nanoseconds (binbuf), microseconds (text)
  char type = 0;
  std::string value_text;  // text only: the value as written, "us" included
};

struct Message {
  size_t length_field = 0;  // binbuf: the header's length
  std::vector<Point> points;
};

namespace internal {
inline uint64_t readBE(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 256 + static_cast<unsigned char>(b[at + i]);
  return v;
}
}  // namespace internal

// Decodes one binbuf message. Sets error and returns none when the bytes do
// not hold exactly one well-formed message.
inline std::optional<Message> DecodeBinbuf(std::string_view b, std::string* error) {
  auto bad = [&](std::string why) -> std::optional<Message> {
    *error = std::move(why);
    return std::nullopt;
  };
  if (b.size() < 16) return bad("shorter than the header");
  Message m;
  m.length_field = internal::readBE(b, 0, 2);
  uint64_t count = internal::readBE(b, 2, 2);
  uint64_t host = internal::readBE(b, 4, 8);
  auto second = static_cast<uint32_t>(internal::readBE(b, 12, 4));
  size_t at = 16;
  for (uint64_t i = 0; i < count; ++i) {
    if (b.size() - at < 10) return bad("record " + std::to_string(i) + " cut short");
    Point p;
    p.host = host;
    p.second = second;
    p.value = std::bit_cast<double>(internal::readBE(b, at, 8));
    p.type = b[at + 8];
    size_t len = static_cast<unsigned char>(b[at + 9]);
    at += 10;
    if (b.size() - at < len) return bad("name of record " + std::to_string(i) + " cut short");
    p.name = std::string(b.substr(at, len));
    at += len;
    m.points.push_back(std::move(p));
  }
  if (at != b.size()) return bad(std::to_string(b.size() - at) + " bytes after the last record");
  return m;
}

// Decodes the lines of one text message (the last may end without a line
// break). Sets error and returns none at a line that does not parse.
inline std::optional<Message> DecodeText(std::string_view b, std::string* error) {
  Message m;
  while (!b.empty()) {
    size_t nl = b.find('\n');
    std::string_view line = b.substr(0, nl);
    b = nl == std::string_view::npos ? std::string_view() : b.substr(nl + 1);
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
      size_t sp = line.find(' ', start);
      f.push_back(line.substr(start, sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    if (f.size() != 3 && f.size() != 4) {
      *error = "line has " + std::to_string(f.size()) + " fields: " + std::string(line);
      return std::nullopt;
    }
    Point p;
    size_t i = 0;
    if (f.size() == 4) {
      auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), p.host);
      if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size() || p.host == 0) {
        *error = "bad host in: " + std::string(line);
        return std::nullopt;
      }
      i = 1;
    }
    p.name = std::string(f[i]);
    p.value_text = std::string(f[i + 1]);
    if (f[i + 2].size() != 1) {
      *error = "bad type in: " + std::string(line);
      return std::nullopt;
    }
    p.type = f[i + 2][0];
    std::string_view num = f[i + 1];
    if (p.type == 't') {
      if (num.size() < 2 || num.substr(num.size() - 2) != "us") {
        *error = "timing without us: " + std::string(line);
        return std::nullopt;
      }
      num.remove_suffix(2);
    }
    auto r = std::from_chars(num.data(), num.data() + num.size(), p.value, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
      *error = "bad value in: " + std::string(line);
      return std::nullopt;
    }
    m.points.push_back(std::move(p));
  }
  return m;
}

}  // namespace bw::testing::aggregator
