#pragma once
// IP addresses and networks: reading their texts and writing an address back
// in one canonical form (lower-case IPv6 groups, the longest run of zero
// groups as "::", IPv4-mapped addresses as "::ffff:a.b.c.d").
//
// Pure functions; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bw::netbase {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address, in network byte order.
class IP {
 public:
  explicit IP(const std::array<std::uint8_t, 4>& v4);
  explicit IP(const std::array<std::uint8_t, 16>& v6);

  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  bool Is4() const { return len_ == 4; }
  // The canonical text (see above).
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // unused tail stays zero
  std::uint8_t len_;
};

// Reads an IPv4 dotted-decimal or IPv6 text address, without brackets.
// Zones ("fe80::1%eth0") and host names are not addresses. IPv4 and
// IPv4-mapped IPv6 addresses give 4 bytes, other IPv6 addresses 16.
std::optional<IP> ParseIP(std::string_view s);

// An IP network such as 10.0.0.0/8.
struct IPNet {
  IP ip;  // the network number
  int prefix = 0;
  // Whether ip lies in the network; an IPv4 network holds IPv4 addresses only.
  bool Contains(const IP& ip) const;
};
// Reads "a.b.c.d/n" or "v6/n" (the prefix length in decimal without leading
// zeros); none when the text is not a network. A network written in IPv6
// form stays an IPv6 network even when its number is IPv4-mapped.
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace bw::netbase
