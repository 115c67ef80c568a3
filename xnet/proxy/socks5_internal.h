#pragma once
// The SOCKS5 client dialer (RFC 1928, CONNECT only, with user name and
// password authentication per RFC 1929). Destination names go to the proxy
// unresolved.
//
// Every failure returns an error whose text starts with "proxy: " and leaves
// no connection to the proxy open. The password never appears in an error.
// Immutable after construction; Dial may run on many threads at once.

#include <string>
#include <string_view>

#include "xnet/proxy/proxy.h"

namespace bw::xnet::proxy {

// The text of a SOCKS5 reply code: "" for 0 (success), "general failure",
// ..., "address type not supported" for 8, "unknown error" from 9 on.
std::string ReplyText(std::uint8_t code);

class socks5 final : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string network, std::string addr, DialerPtr forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        network_(std::move(network)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // Connects to the proxy through the forward dialer and asks it to CONNECT
  // to address; the returned connection then carries the destination's
  // traffic.
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) override;
  // This proxy, with the credentials only when they would be offered.
  Result<std::optional<ProxyHop>> ProxyFor(std::string_view network, std::string_view address) const override;

  const std::string& user() const { return user_; }
  const std::string& network() const { return network_; }
  const std::string& addr() const { return addr_; }
  const DialerPtr& forward() const { return forward_; }
  // Whether the greeting offers user name and password authentication.
  bool OffersPassword() const;

 private:
  Status connect(Conn& conn, std::string_view address) const;

  const std::string user_;
  const std::string password_;
  const std::string network_;  // used to reach the proxy: always "tcp"
  const std::string addr_;     // the proxy's "host:port"
  const DialerPtr forward_;
};

}  // namespace bw::xnet::proxy
