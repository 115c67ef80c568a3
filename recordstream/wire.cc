/*
 * Encodes and decodes the stream's primitives as bytes. The Put functions append to an output
 * string, and Buf walks one message with a cursor that moves only when a read succeeds. Signed
 * integers and floats are mapped onto the unsigned encoding, and PeekUint decodes that encoding
 * both for Buf and for callers reading a length prefix.
 */
#include "recordstream/wire.h"

#include <bit>
#include <cstring>

namespace bw::recordstream::wire {

namespace {
const char kBadUint[] = "recordstream: invalid unsigned integer encoding";
const char kShort[] = "recordstream: message too short for its contents";
}  // namespace

void PutUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char tmp[8];
  int n = 0;
  while (v != 0) {
    // Fills tmp from its end so the significant bytes come out big-endian; e.g. 300 (0x012C) gives
    // n = 2, so the output is a prefix byte of 254 followed by 01 2C.
    tmp[7 - n] = static_cast<char>(v & 0xff);
    v >>= 8;
    ++n;
  }
  out.push_back(static_cast<char>(256 - n));
  out.append(tmp + 8 - n, n);
}

void PutInt(std::string& out, int64_t v) {
  // Negative values map to odd numbers and all others to even ones, e.g. -1 becomes 1 and 5
  // becomes 10; Int reverses this by testing the low bit.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutFloat(std::string& out, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  PutUint(out, __builtin_bswap64(bits));
}

void PutBytes(std::string& out, std::string_view b) {
  PutUint(out, b.size());
  out.append(b);
}

Result<std::size_t> PeekUint(std::string_view data, uint64_t& value, std::size_t& needed) {
  needed = 1;
  if (data.empty()) return 0;
  auto b = static_cast<unsigned char>(data[0]);
  if (b < 0x80) {
    value = b;
    return 1;
  }
  std::size_t n = 256 - b;
  // Prefix bytes from 0x80 to 0xF7 would claim more than eight following bytes.
  if (n > 8) return Fail(kBadUint);
  needed = n + 1;
  if (data.size() < needed) return 0;
  uint64_t v = 0;
  for (std::size_t i = 1; i <= n; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
  value = v;
  return needed;
}

Result<uint64_t> Buf::Uint() {
  uint64_t v = 0;
  std::size_t needed = 0;
  auto n = PeekUint(data_.substr(pos_), v, needed);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kShort);
  pos_ += *n;
  return v;
}

Result<int64_t> Buf::Int() {
  auto u = Uint();
  if (!u) return Fail(u.error());
  uint64_t x = *u;
  if (x & 1) return static_cast<int64_t>(~(x >> 1));
  return static_cast<int64_t>(x >> 1);
}

Result<double> Buf::Float() {
  auto u = Uint();
  if (!u) return Fail(u.error());
  return std::bit_cast<double>(__builtin_bswap64(*u));
}

Result<std::string_view> Buf::Bytes() {
  auto n = Uint();
  if (!n) return Fail(n.error());
  if (*n > Remaining()) return Fail(kShort);
  std::string_view b = data_.substr(pos_, *n);
  pos_ += *n;
  return b;
}

}  // namespace bw::recordstream::wire
