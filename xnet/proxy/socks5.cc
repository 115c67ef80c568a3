/*
 * Implements a SOCKS5 client. Dial reaches the proxy through the forward dialer, then connect runs
 * the handshake on that connection: a greeting that also offers user/password only when
 * OffersPassword holds, the optional sub-negotiation, and a CONNECT request carrying the
 * destination as IPv4, IPv6 or an unresolved name. It then reads the reply and discards its bound
 * address and port, leaving the stream at the destination's first byte. CloseUnlessReleased keeps
 * the proxy connection closed on every failure until Dial disarms it after connect succeeds.
 * ProxyFor describes the same proxy as one hop without dialing.
 */
#include "xnet/proxy/socks5_internal.h"

#include <cstdint>
#include <vector>

namespace bw::xnet::proxy {
namespace {

constexpr std::uint8_t kVersion5 = 5;
constexpr std::uint8_t kAuthNone = 0;
constexpr std::uint8_t kAuthPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 255;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIP4 = 1;
constexpr std::uint8_t kDomain = 3;
constexpr std::uint8_t kIP6 = 4;

// Closes the connection on every return path but the successful one.
struct CloseUnlessReleased {
  Conn* conn;
  ~CloseUnlessReleased() {
    if (conn != nullptr) (void)conn->Close();
  }
};

Status writeAll(Conn& conn, const std::vector<std::uint8_t>& b) {
  auto n = conn.Write(b);
  if (!n) return Fail(n.error());
  return Ok();
}

// strconv-style integer: optional sign, then decimal digits.
std::optional<long long> atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keeps v below 10^18, under the long long limit, so the loop cannot overflow;
  // an empty or sign-only string is rejected. Example: "+80" gives 80, while "http" fails at 'h'.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::string ReplyText(std::uint8_t code) {
  static constexpr const char* kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  // Index 0 holds the empty string so connect can treat an empty text as success; codes 9 to 255
  // fall through to the generic text.
  if (code < std::size(kTexts)) return kTexts[code];
  return "unknown error";
}

bool socks5::OffersPassword() const {
  // Both lengths must fit the one-byte length fields of the authentication request, and an empty
  // user disables the offer, so a 256-byte user or password gets the no-auth-only greeting.
  return !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
}

Result<ConnPtr> socks5::Dial(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  auto conn = forward_->Dial(network_, addr_);
  if (!conn) return Fail(conn.error());
  // The guard closes the proxy connection on any early return below; clearing it afterwards hands
  // the open connection to the caller.
  CloseUnlessReleased guard{conn->get()};
  if (auto st = connect(**conn, address); !st) return Fail(st.error());
  guard.conn = nullptr;
  return std::move(*conn);
}

Result<std::optional<ProxyHop>> socks5::ProxyFor(std::string_view network, std::string_view) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  auto via = forward_->ProxyFor(network_, addr_);
  if (!via) return Fail(via.error());
  // A proxy that is itself reached through another proxy cannot be described as a single hop, so
  // that case is an error.
  if (*via) return Fail("proxy: SOCKS5 proxy at " + addr_ + " is itself reached through a proxy");
  ProxyHop hop{addr_, "", ""};
  if (OffersPassword()) {
    hop.user = user_;
    hop.password = password_;
  }
  return std::optional<ProxyHop>(std::move(hop));
}

Status socks5::connect(Conn& conn, std::string_view address) const {
  auto hp = netbase::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  // The port is parsed and range-checked before anything is written, so "h:0" or "h:http" fail
  // with nothing sent to the proxy.
  auto port = atoi(hp->port);
  if (!port) return Fail("proxy: failed to parse port number: " + hp->port);
  if (*port < 1 || *port > 0xffff) return Fail("proxy: port number out of range: " + hp->port);

  auto failed = [&](const char* what, const Error& e) {
    return Fail(std::string("proxy: failed to ") + what + " SOCKS5 proxy at " + addr_ + ": " + e.Text());
  };
  auto proxyAt = "proxy: SOCKS5 proxy at " + addr_;

  std::vector<std::uint8_t> buf = {kVersion5};
  if (OffersPassword()) {
    // Method count, then the methods: with credentials the greeting is {5, 2, 0, 2}, without them
    // {5, 1, 0}.
    buf.insert(buf.end(), {2, kAuthNone, kAuthPassword});
  } else {
    buf.insert(buf.end(), {1, kAuthNone});
  }
  if (auto st = writeAll(conn, buf); !st) return failed("write greeting to", st.error());

  std::uint8_t reply[4];
  if (auto st = ReadFull(conn, {reply, 2}); !st) return failed("read greeting from", st.error());
  if (reply[0] != kVersion5) return Fail(proxyAt + " has unexpected version " + std::to_string(reply[0]));
  if (reply[1] == kNoAcceptableMethod) return Fail(proxyAt + " requires authentication");

  // Sub-negotiation runs only when the proxy chose password auth: version 1, then length-prefixed
  // user and password; a nonzero status byte means rejection.
  if (reply[1] == kAuthPassword) {
    buf = {1, static_cast<std::uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<std::uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto st = writeAll(conn, buf); !st) return failed("write authentication request to", st.error());
    if (auto st = ReadFull(conn, {reply, 2}); !st) return failed("read authentication reply from", st.error());
    if (reply[1] != 0) return Fail(proxyAt + " rejected username/password");
  }

  buf = {kVersion5, kConnect, 0};
  std::optional<IP> ip;
  ip = netbase::ParseIP(hp->host);  // none for a bracketed or empty host
  if (ip) {
    buf.push_back(ip->Is4() ? kIP4 : kIP6);
    buf.insert(buf.end(), ip->Bytes().begin(), ip->Bytes().end());
  } else {
    // The name follows a one-byte length, so 255 bytes is the limit; a longer name fails after the
    // greeting exchange.
    if (hp->host.size() > 255) return Fail("proxy: destination hostname too long: " + hp->host);
    buf.push_back(kDomain);
    buf.push_back(static_cast<std::uint8_t>(hp->host.size()));
    buf.insert(buf.end(), hp->host.begin(), hp->host.end());
  }
  // The port goes in network byte order: 3306 becomes 0x0c, 0xea.
  buf.push_back(static_cast<std::uint8_t>(*port >> 8));
  buf.push_back(static_cast<std::uint8_t>(*port & 0xff));
  if (auto st = writeAll(conn, buf); !st) return failed("write connect request to", st.error());

  if (auto st = ReadFull(conn, {reply, 4}); !st) return failed("read connect reply from", st.error());
  if (auto text = ReplyText(reply[1]); !text.empty()) return Fail(proxyAt + " failed to connect: " + text);

  // The bound address is read and discarded. Its length comes from the type: 4 or 16 bytes, or a
  // leading length byte for a name. The two port bytes follow, which leaves the stream at the
  // destination's data.
  std::size_t bound = 0;
  switch (reply[3]) {
    case kIP4:
      bound = 4;
      break;
    case kIP6:
      bound = 16;
      break;
    case kDomain: {
      std::uint8_t len;
      if (auto st = ReadFull(conn, {&len, 1}); !st) return failed("read domain length from", st.error());
      bound = len;
      break;
    }
    default:
      return Fail("proxy: got unknown address type " + std::to_string(reply[3]) + " from SOCKS5 proxy at " + addr_);
  }
  std::vector<std::uint8_t> skip(bound);
  if (auto st = ReadFull(conn, skip); !st) return failed("read address from", st.error());
  if (auto st = ReadFull(conn, {reply, 2}); !st) return failed("read port from", st.error());
  return Ok();
}

}  // namespace bw::xnet::proxy
