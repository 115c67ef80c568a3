#include "xnet/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace bw::xnet {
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

// Decimal digits only, leading zeros allowed, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint32_t(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return std::uint16_t(v);
}

std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

IPAndPort withPort(std::optional<IP> ip, std::string_view port_text) {
  if (!ip) return {};
  auto port = parsePort(port_text);
  if (!port) return {};
  return {std::move(ip), *port};
}

IPAndPort getIPandPort(std::string_view s, bool allow_any) {
  if (s.size() < 4 && !(s.size() == 3 && allow_any)) return {};

  if (s.front() == '[') {
    auto pieces = splitAll(s.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return {};
    return withPort(GetIP(pieces[0]), pieces[1]);
  }

  auto pieces = splitAll(s, ":");
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    return withPort(GetIP(pieces[0]), pieces[1]);
  }
  if (pieces.size() == 2 && allow_any && pieces[0] == "0" && !pieces[1].empty()) {
    return withPort(IP(std::array<std::uint8_t, 16>{}), pieces[1]);
  }
  if (pieces.size() >= 3) {
    std::size_t last = s.rfind(':');
    return withPort(GetIP(s.substr(0, last)), s.substr(last + 1));
  }
  return {};
}

std::string bindText(const IP& ip, std::uint16_t port) {
  std::string out;
  if (ip.Is4()) {
    out = ip.String();
  } else {
    out = "[" + ip.String() + "]";
  }
  out += ':';
  out += std::to_string(port);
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

std::optional<IP> GetIP(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '[') {
    if (s.back() != ']') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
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

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? ip->String() : std::string();
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.front() == '[') return std::nullopt;
  return GetIP(s);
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

IPAndPort GetIPandPort(std::string_view s) { return getIPandPort(s, /*allow_any=*/false); }

HostAndPort GetIPandPortStr(std::string_view s) {
  auto r = GetIPandPort(s);
  if (!r.ip) return {};
  return {r.ip->String(), r.port};
}

std::string GetBindStr(std::string_view s) {
  auto r = getIPandPort(s, /*allow_any=*/true);
  if (!r.ip) return "";
  return bindText(*r.ip, r.port);
}

HostAndPort SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {};
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == s.size() - 1) return {};

  std::string_view host = s.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};

  auto port = parsePort(s.substr(colon + 1));
  if (!port) return {};
  return {std::string(host), *port};
}

std::vector<std::string> SystemResolve(const std::string& host) {
  // A NUL would cut the name short and look up a different host.
  if (host.empty() || host.find('\0') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};

  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s) {
  return GetOrResolveBindStr(s, SystemResolve);
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s, const Resolver& resolve) {
  if (std::string bind = GetBindStr(s); !bind.empty()) return {bind};

  HostAndPort hp = SplitHostAndPort(s);
  if (hp.host.empty()) return {};

  std::vector<std::string> out;
  for (const std::string& addr : resolve(hp.host)) {
    auto ip = GetIP(addr);
    if (!ip) continue;
    out.push_back(bindText(*ip, hp.port));
  }
  return out;
}

}  // namespace bw::xnet
