#pragma once
// Dialers that reach a destination through a SOCKS5 proxy, chosen from the
// environment (SOCKS_SERVER, ALL_PROXY, all_proxy, with exceptions from
// NO_PROXY or no_proxy) or from a proxy URL, and the per-host dialer that
// sends listed destinations around the proxy.
//
// Nothing here starts a thread. The one process-wide value is the direct
// dialer: the network set-up replaces it once, on the start-up thread, before
// any proxy dialer is made; dialers made afterwards keep the value they were
// given. All dialers are immutable once made and may be used from many
// threads at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "netbase/conn.h"
#include "netbase/ip.h"
#include "netbase/url.h"

namespace bw::xnet::proxy {

// Every dialer of connections serves as a proxy dialer.
using Dialer = netbase::Dialer;
using netbase::Conn;
using netbase::ConnPtr;
using netbase::IP;
using netbase::IPNet;
using netbase::ProxyHop;
using netbase::URL;
using DialerPtr = std::shared_ptr<Dialer>;

// The dialer for destinations that go without a proxy and for reaching the
// proxy itself. Until SetDirectDialer runs it is a plain TCP dialer without
// time-outs.
DialerPtr DirectDialer();
// Replaces the direct dialer; called once by the network set-up.
void SetDirectDialer(DialerPtr dialer);

// User name and password for a SOCKS5 proxy.
struct Auth {
  std::string User;
  std::string Password;
};

// The proxy dialer chosen from the environment, or DirectDialer() itself
// (the same pointer) when no SOCKS variable gives one. Never fails: unusable
// values are passed over.
DialerPtr FromEnvironment();

// The dialer for a socks or socks5 URL, reaching the proxy through forward.
// Errors: "proxy: invalid URL", "proxy: invalid port in <host part>",
// "proxy: invalid Host <host part>", "proxy: unknown scheme: <scheme>". The
// default port is 1080.
Result<DialerPtr> FromURL(const URL& url, DialerPtr forward);

// A SOCKS5 client dialer for the proxy at addr ("host:port"); network is the
// one used to reach the proxy. Never fails.
DialerPtr SOCKS5(std::string_view network, std::string_view addr, const std::optional<Auth>& auth, DialerPtr forward);

// Sends each destination either to def or, when it is listed, to bypass.
// Listed are: IP networks and IP addresses (consulted for IP destinations
// only), zones (".example.com" matches example.com and every name under it)
// and host names (exact, case-sensitive).
class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Adds the comma-separated exceptions of text: CIDR networks (dropped
  // silently when they do not parse), IP addresses, "*.zone" items as zones
  // and anything else as host names. Never fails.
  void AddFromString(std::string_view text);
  void AddNetwork(const IPNet& net) { bypassNetworks_.push_back(net); }
  void AddIP(const IP& ip) { bypassIPs_.push_back(ip); }
  // One trailing '.' is removed and a leading '.' added when missing.
  void AddZone(std::string_view zone);
  // One trailing '.' is removed.
  void AddHost(std::string_view host);

  // Dials the whole address with the dialer chosen for its host.
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) override;
  Result<std::optional<ProxyHop>> ProxyFor(std::string_view network, std::string_view address) const override;

  // The dialer chosen for host (a name or an IP address without brackets).
  const DialerPtr& DialerFor(std::string_view host) const;

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;  // each starts with '.'
  std::vector<std::string> bypassHosts_;
};

// A PerHost with empty exception lists.
std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass);

}  // namespace bw::xnet::proxy
