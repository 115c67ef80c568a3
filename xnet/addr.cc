/*
 * Parses literal IP addresses and "address:port" texts, writes them as canonical bind texts, and
 * falls back to a resolver for "name:port". The public functions all go through GetIP, which
 * strips optional brackets and hands the rest to netbase::ParseIP, and through getIPandPort, which
 * decides where the address ends and the port begins. bindText then writes the one canonical form,
 * bracketing every address that is not 4 bytes long. GetOrResolveBindStr tries the literal path
 * first and asks the resolver only when that fails.
 */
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

// Decimal digits only, leading zeros allowed, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  // Checking after every digit keeps v small, at most 65535 * 10 + 9 before the test. So
  // "99999999999999999999" fails at its fifth digit instead of overflowing, and "0003306" gives
  // 3306.
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint32_t(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return std::uint16_t(v);
}

// Every piece is kept, empty ones included: "::1:80" split on ":" gives {"", "", "1", "80"}, and a
// text without sep gives itself alone. Callers must pass a non-empty sep.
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
  // Below 4 characters only "0:p" with allow_any can be valid; this check also keeps s.front() off
  // an empty text.
  if (s.size() < 4 && !(s.size() == 3 && allow_any)) return {};

  if (s.front() == '[') {
    // Two pieces means exactly one "]:" in the text. "[::1]:80]:90" gives three and fails.
    // "[::1]:80:90" gives two, but its port "80:90" then fails in parsePort; "[1]:80" fails the
    // length test.
    auto pieces = splitAll(s.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2 || pieces[1].empty()) return {};
    return withPort(GetIP(pieces[0]), pieces[1]);
  }

  auto pieces = splitAll(s, ":");
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    return withPort(GetIP(pieces[0]), pieces[1]);
  }
  // With allow_any, a lone "0" stands for the 16-byte all-zero address, which bindText writes as
  // "[::]:port"; "00" is not accepted.
  if (pieces.size() == 2 && allow_any && pieces[0] == "0" && !pieces[1].empty()) {
    return withPort(IP(std::array<std::uint8_t, 16>{}), pieces[1]);
  }
  // Three or more pieces can only be an unbracketed IPv6 address. The port is taken after the last
  // ':', so "2001:db8::1:443" reads as 2001:db8::1 with port 443.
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

std::optional<IP> GetIP(std::string_view s) {
  // This also keeps front() and back() off an empty text. Brackets are removed only as a matched
  // pair: "[::1" fails here, and "::1]" is left to ParseIP.
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '[') {
    if (s.back() != ']') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  return netbase::ParseIP(s);
}

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? ip->String() : std::string();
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
  // These characters are refused before any split, so a text like "a,b:1" or "x@y:1" never reaches
  // the resolver.
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {};
  std::size_t colon = s.rfind(':');
  // The split is at the last ':', so an unbracketed IPv6 host keeps its inner colons. A colon
  // first or last would leave the host or the port empty.
  if (colon == std::string_view::npos || colon == 0 || colon == s.size() - 1) return {};

  std::string_view host = s.substr(0, colon);
  // Each bracket is stripped on its own. Any bracket still left in the host fails, for example
  // "[[a]]:80" leaves "[a]".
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
  // res is filled only on success, so this early return has nothing to free.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};

  std::vector<std::string> out;
  // INET6_ADDRSTRLEN is long enough for the text of either family.
  char buf[INET6_ADDRSTRLEN];
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      // Only IPv4 and IPv6 entries can be formatted here; any other family is skipped.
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
  // A literal address never reaches the resolver; "0:port" also ends here, as "[::]:port".
  if (std::string bind = GetBindStr(s); !bind.empty()) return {bind};

  HostAndPort hp = SplitHostAndPort(s);
  if (hp.host.empty()) return {};

  std::vector<std::string> out;
  for (const std::string& addr : resolve(hp.host)) {
    // Each resolved text goes through GetIP again, which drops non-addresses and zoned addresses
    // and makes the rest canonical: "fe80::0002" becomes "[fe80::2]:port". The resolver's order is
    // kept.
    auto ip = GetIP(addr);
    if (!ip) continue;
    out.push_back(bindText(*ip, hp.port));
  }
  return out;
}

}  // namespace bw::xnet
