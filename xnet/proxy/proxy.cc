#include "xnet/proxy/proxy.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "xnet/proxy/proxy_internal.h"
#include "xnet/proxy/socks5.h"

namespace bw::xnet::proxy {
namespace {

class tcpDialer final : public Dialer {
 public:
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) override {
    return DialTCP(network, address, TCPDialOptions{});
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

// An IP address text as dialers see it: no brackets, no zone.
std::optional<IP> parseIP(std::string_view s) {
  if (s.empty() || s.front() == '[') return std::nullopt;
  return GetIP(s);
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
  auto url = ParseURL(value);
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
  if (auto hp = SplitHostPort(url.host)) {
    int port = 0;
    const char* end = hp->port.data() + hp->port.size();
    auto [ptr, ec] = std::from_chars(hp->port.data(), end, port);
    if (hp->port.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535) {
      return Fail("proxy: invalid port in " + url.host);
    }
  } else {
    addr += ":1080";
    if (!SplitHostPort(addr)) return Fail("proxy: invalid Host " + url.host);
  }
  if (url.scheme == "socks5" || url.scheme == "socks") return SOCKS5("tcp", addr, auth, std::move(forward));
  return Fail("proxy: unknown scheme: " + url.scheme);
}

DialerPtr SOCKS5(std::string_view network, std::string_view addr, const std::optional<Auth>& auth,
                 DialerPtr forward) {
  return std::make_shared<socks5>(auth ? auth->User : "", auth ? auth->Password : "", std::string(network),
                                  std::string(addr), std::move(forward));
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
  auto ip = parseIP(ip_text);
  if (!ip) return std::nullopt;
  int bits = 0;
  auto [ptr, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (bits_text.empty() || ec != std::errc() || ptr != bits_text.data() + bits_text.size()) return std::nullopt;
  if (bits_text.size() > 1 && bits_text[0] == '0') return std::nullopt;
  // A network written in IPv6 form stays an IPv6 network even when its
  // number is IPv4-mapped, so it never matches plain IPv4 addresses.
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

std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass) {
  return std::make_shared<PerHost>(std::move(def), std::move(bypass));
}

void PerHost::AddFromString(std::string_view text) {
  for (;;) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      if (item.find('/') != std::string_view::npos) {
        if (auto net = ParseCIDR(item)) AddNetwork(*net);
      } else if (auto ip = parseIP(item)) {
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
  if (auto ip = parseIP(host)) {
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
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  return DialerFor(hp->host)->Dial(network, address);
}

Result<std::optional<ProxyHop>> PerHost::ProxyFor(std::string_view network, std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  return DialerFor(hp->host)->ProxyFor(network, address);
}

}  // namespace bw::xnet::proxy
