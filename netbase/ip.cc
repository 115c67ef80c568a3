#include "netbase/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace bw::netbase {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
}

void appendDotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

void appendHexGroup(std::string& out, unsigned g) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (g >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out += kHex[d];
      started = true;
    }
  }
}

// Written by hand rather than with inet_ntop: the C library writes every
// address whose first six groups are zero in dotted form ("::1:2" comes out
// as "::0.1.0.2"), so only IPv4-mapped addresses get the mixed notation here.
std::string formatV6(const std::array<std::uint8_t, 16>& b) {
  std::string out;
  if (isV4Mapped(b)) {
    out = "::ffff:";
    appendDotted(out, b.data() + 12);
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];

  // The longest run of zero groups, the first one on a tie; a single zero
  // group is never compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) out += ':';
    appendHexGroup(out, groups[i]);
  }
  return out;
}

}  // namespace

IP::IP(const std::array<std::uint8_t, 4>& v4) : len_(4) {
  std::copy(v4.begin(), v4.end(), bytes_.begin());
}

IP::IP(const std::array<std::uint8_t, 16>& v6) : bytes_(v6), len_(16) {}

std::string IP::String() const {
  if (Is4()) {
    std::string out;
    appendDotted(out, bytes_.data());
    return out;
  }
  return formatV6(bytes_);
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.size() < 2 || s.front() == '[') return std::nullopt;
  // inet_pton reads a C string: a NUL inside the text would cut it short and
  // let trailing garbage through.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(s);

  std::array<std::uint8_t, 4> v4;
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return IP(v4);

  // inet_pton refuses zones ("%eth0"), which are not addresses.
  std::array<std::uint8_t, 16> v6;
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    if (isV4Mapped(v6)) return IP(std::array<std::uint8_t, 4>{v6[12], v6[13], v6[14], v6[15]});
    return IP(v6);
  }
  return std::nullopt;
}

bool IPNet::Contains(const IP& addr) const {
  auto net = ip.Bytes();
  auto a = addr.Bytes();
  if (net.size() != a.size()) return false;
  int bits = prefix;
  for (std::size_t i = 0; i < net.size() && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((net[i] & mask) != (a[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip_text = s.substr(0, slash);
  auto bits_text = s.substr(slash + 1);
  auto ip = ParseIP(ip_text);
  if (!ip) return std::nullopt;
  int bits = 0;
  auto [ptr, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (bits_text.empty() || ec != std::errc() || ptr != bits_text.data() + bits_text.size()) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  // GetIP gives 4 bytes for an IPv4-mapped number; written in IPv6 form it
  // must never match plain IPv4 addresses.
  bool v6_text = ip_text.find(':') != std::string_view::npos;
  std::optional<IP> number = ip;
  if (v6_text && ip->Is4()) {
    std::array<std::uint8_t, 16> b{};
    b[10] = b[11] = 0xff;
    std::copy(ip->Bytes().begin(), ip->Bytes().end(), b.begin() + 12);
    number.emplace(b);
  }
  int max_bits = number->Is4() ? 32 : 128;
  if (bits < 0 || bits > max_bits) return std::nullopt;
  return IPNet{*number, bits};
}

}  // namespace bw::netbase
