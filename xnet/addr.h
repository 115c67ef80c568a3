#pragma once
// Reading IP addresses, address-and-port texts and bind addresses, and writing
// them back in one canonical form, so that texts naming the same endpoint
// compare equal.
//
// Everything here is a pure function of its arguments (apart from the system
// resolver behind GetOrResolveBindStr) and may be called from any thread.
//
// Canonical texts:
//  - a 4-byte address: dotted decimal ("10.0.0.1");
//  - a 16-byte address: lower-case hexadecimal groups without leading zeros,
//    the longest run of two or more zero groups (the first on a tie) written
//    as "::"; an IPv4-mapped address as "::ffff:a.b.c.d";
//  - a bind text: "10.0.0.1:3306" or "[2001:db8::1]:3306"; "[::]:port" stands
//    for every interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netbase/ip.h"

namespace bw::xnet {

using netbase::IP;

// An address with its port; ip is empty (and port 0) when the text was not
// an address and port.
struct IPAndPort {
  std::optional<IP> ip;
  std::uint16_t port = 0;
};

// A host (name or address text) with its port; "" and 0 on failure.
struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
};

// Reads an IPv4 dotted-decimal or IPv6 text address, optionally in brackets
// ("[::1]"). Zones ("fe80::1%eth0") and host names are not addresses.
// IPv4 and IPv4-mapped IPv6 addresses give 4 bytes, other IPv6 addresses 16.
std::optional<IP> GetIP(std::string_view s);

// The canonical text of GetIP(s), "" when s is not an address.
std::string GetIPStr(std::string_view s);

// Reads "a.b.c.d:port", "[v6]:port" or "v6:port" (the port after the last
// ':'). Host names are never resolved ("localhost:3306" fails), nor is the
// any-address form "0:port" accepted. The port is decimal digits, leading
// zeros allowed, 0 to 65535.
IPAndPort GetIPandPort(std::string_view s);

// GetIPandPort with the address as canonical text.
HostAndPort GetIPandPortStr(std::string_view s);

// The canonical bind text of s; like GetIPandPort, but "0:port" is accepted
// and means every interface ("[::]:port"). "" on failure.
std::string GetBindStr(std::string_view s);

// Splits "host:port" at the last ':'; the host may be a name or an address,
// in brackets or not. Texts containing a blank, ',', '@' or '!' fail.
HostAndPort SplitHostAndPort(std::string_view s);

// Looks a host name up; the address texts come in the resolver's order. An
// empty list when the look-up fails.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

// The operating system's resolver (any address family).
std::vector<std::string> SystemResolve(const std::string& host);

// The canonical bind texts of s: the one text of GetBindStr when s is an
// address and port, else the addresses of the host name with s's port, in the
// resolver's order. An empty list when s is neither or the name has no usable
// address.
std::vector<std::string> GetOrResolveBindStr(std::string_view s);
std::vector<std::string> GetOrResolveBindStr(std::string_view s, const Resolver& resolve);

}  // namespace bw::xnet
