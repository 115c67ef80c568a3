#include "xnet/proxy/proxy.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "xnet/proxy/proxy_internal.h"
#include "xnet/proxy/socks5_internal.h"

namespace bw::xnet::proxy {
namespace {

class tcpDialer final : public Dialer {
 public:
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) override {
    return netbase::DialTCP(network, address, netbase::TCPDialOptions{});
  }
};

std::mutex g_direct_mu;
DialerPtr& directSlot() {
  static DialerPtr direct = std::make_shared<tcpDialer>();  // guarded by g_direct_mu
  return direct;
}

std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

DialerPtr DirectDialer() {
  std::lock_guard lock(g_direct_mu);
  return directSlot();
}

void SetDirectDialer(DialerPtr dialer) {
  std::lock_guard lock(g_direct_mu);
  directSlot() = std::move(dialer);
}

DialerPtr fromEnvironment(std::string_view name) {
  std::string value = getenv(std::string(name).c_str());
  if (value.empty()) return nullptr;
  // A bare host:port means a SOCKS proxy.
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto url = netbase::ParseURL(value);
  if (!url) return nullptr;
  auto proxy = FromURL(*url, DirectDialer());
  if (!proxy) return nullptr;

  std::string no_proxy = getenv("NO_PROXY");
  if (no_proxy.empty()) no_proxy = getenv("no_proxy");
  if (no_proxy.empty()) return *proxy;
  auto per_host = NewPerHost(*proxy, DirectDialer());
  per_host->AddFromString(no_proxy);
  return per_host;
}

DialerPtr FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = fromEnvironment(name)) return d;
  }
  return DirectDialer();
}

Result<DialerPtr> FromURL(const URL& url, DialerPtr forward) {
  if (url.scheme.empty() || url.host.empty()) return Fail("proxy: invalid URL");
  std::optional<Auth> auth;
  if (url.user) auth = Auth{url.user->username, url.user->has_password ? url.user->password : ""};

  std::string addr = url.host;
  if (auto hp = netbase::SplitHostPort(url.host)) {
    int port = 0;
    const char* end = hp->port.data() + hp->port.size();
    auto [ptr, ec] = std::from_chars(hp->port.data(), end, port);
    if (hp->port.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535) {
      return Fail("proxy: invalid port in " + url.host);
    }
  } else {
    addr += ":1080";
    if (!netbase::SplitHostPort(addr)) return Fail("proxy: invalid Host " + url.host);
  }
  if (url.scheme == "socks5" || url.scheme == "socks") return SOCKS5("tcp", addr, auth, std::move(forward));
  return Fail("proxy: unknown scheme: " + url.scheme);
}

DialerPtr SOCKS5(std::string_view network, std::string_view addr, const std::optional<Auth>& auth,
                 DialerPtr forward) {
  return std::make_shared<socks5>(auth ? auth->User : "", auth ? auth->Password : "", std::string(network),
                                  std::string(addr), std::move(forward));
}

std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass) {
  return std::make_shared<PerHost>(std::move(def), std::move(bypass));
}

void PerHost::AddFromString(std::string_view text) {
  for (;;) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      if (item.find('/') != std::string_view::npos) {
        if (auto net = netbase::ParseCIDR(item)) AddNetwork(*net);
      } else if (auto ip = netbase::ParseIP(item)) {
        AddIP(*ip);
      } else if (item.substr(0, 2) == "*.") {
        AddZone(item.substr(1));
      } else {
        AddHost(item);
      }
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  std::string z(zone);
  if (z.empty() || z[0] != '.') z.insert(z.begin(), '.');
  bypassZones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

const DialerPtr& PerHost::DialerFor(std::string_view host) const {
  if (auto ip = netbase::ParseIP(host)) {
    for (const auto& net : bypassNetworks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const auto& b : bypassIPs_) {
      if (b == *ip) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypassHosts_) {
    if (h == host) return bypass_;
  }
  return def_;
}

Result<ConnPtr> PerHost::Dial(std::string_view network, std::string_view address) {
  auto hp = netbase::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  return DialerFor(hp->host)->Dial(network, address);
}

Result<std::optional<ProxyHop>> PerHost::ProxyFor(std::string_view network, std::string_view address) const {
  auto hp = netbase::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  return DialerFor(hp->host)->ProxyFor(network, address);
}

}  // namespace bw::xnet::proxy
