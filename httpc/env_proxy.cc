#include "httpc/env_proxy.h"

#include <cstdlib>
#include <memory>

#include "netbase/ip.h"
#include "netbase/url.h"
#include "text/quote.h"
#include "text/strings.h"

namespace bw::httpc {
namespace {

std::string getenvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct IPEntry {
  netbase::IP ip;
  std::string port;  // "" any
};

struct DomainEntry {
  std::string suffix;  // starts with '.'
  std::string port;    // "" any
  bool match_host;     // the entry had no leading '.' or "*.": it matches the bare name too
};

struct NoProxy {
  bool all = false;
  std::vector<netbase::IPNet> networks;
  std::vector<IPEntry> ips;
  std::vector<DomainEntry> domains;
};

// Adds one NO_PROXY item (trimmed, lower case, not empty, not "*").
void addNoProxyItem(NoProxy& out, const std::string& item) {
  if (auto net = netbase::ParseCIDR(item)) {
    out.networks.push_back(*net);
    return;
  }
  std::string host = item, port;
  if (auto hp = netbase::SplitHostPort(item)) {
    if (hp->host.empty()) return;  // ":80" names no host
    host = hp->host;
    port = hp->port;
  }
  if (auto ip = netbase::ParseIP(host)) {
    out.ips.push_back({*ip, port});
    return;
  }
  if (host.starts_with("*.")) host.erase(0, 1);
  bool match_host = host[0] != '.';
  if (match_host) host.insert(host.begin(), '.');
  out.domains.push_back({host, port, match_host});
}

NoProxy parseNoProxy(std::string_view text) {
  NoProxy out;
  for (;;) {
    auto comma = text.find(',');
    std::string item = text::ToLowerASCII(trim(text.substr(0, comma)));
    if (item == "*") {
      out.all = true;
      return out;
    }
    if (!item.empty()) addNoProxyItem(out, item);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

bool isLoopback(const netbase::IP& ip) {
  auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool useProxy(const NoProxy& np, const Target& t) {
  std::string host = text::ToLowerASCII(t.host);
  std::string port = std::to_string(t.port);
  if (host == "localhost") return false;
  auto ip = netbase::ParseIP(host);
  if (ip && isLoopback(*ip)) return false;
  if (np.all) return false;
  if (ip) {
    for (const auto& n : np.networks) {
      if (n.Contains(*ip)) return false;
    }
    for (const auto& e : np.ips) {
      if (e.ip == *ip && (e.port.empty() || e.port == port)) return false;
    }
    return true;
  }
  for (const auto& d : np.domains) {
    bool hit = host.ends_with(d.suffix) || (d.match_host && host == std::string_view(d.suffix).substr(1));
    if (hit && (d.port.empty() || d.port == port)) return false;
  }
  return true;
}

// The proxy named by one variable's value, or the error for using it.
Result<Proxy> parseProxy(const std::string& value) {
  auto url = netbase::ParseURL(value);
  bool known = url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "socks5");
  if (!known && value.find("://") == std::string::npos) {
    // Most values are written without a scheme ("proxy:3128").
    url = netbase::ParseURL("http://" + value);
  } else if (url && !known) {
    return Fail("invalid proxy address " + text::Quote(netbase::RedactedURL(value)) + ": unsupported scheme " +
                text::Quote(url->scheme));
  }
  if (!url) return Fail("invalid proxy address " + text::Quote(netbase::RedactedURL(value)) + ": " + url.error().Text());
  std::string host = url->Hostname();
  if (host.empty()) {
    return Fail("invalid proxy address " + text::Quote(netbase::RedactedURL(value)) + ": no host");
  }
  std::string port = url->Port();
  if (port.empty()) port = url->scheme == "https" ? "443" : url->scheme == "socks5" ? "1080" : "80";
  Proxy p;
  p.url = (url->scheme == "socks5" ? std::string("socks5h") : url->scheme) + "://" + netbase::JoinHostPort(host, port);
  if (url->user) {
    p.user = url->user->username;
    p.password = url->user->password;
  }
  return p;
}

}  // namespace

EnvProxyConfig EnvProxyConfigFromEnvironment() {
  return EnvProxyConfig{getenvAny("HTTP_PROXY", "http_proxy"), getenvAny("HTTPS_PROXY", "https_proxy"),
                        getenvAny("NO_PROXY", "no_proxy")};
}

ProxyFunc ProxyFromConfig(EnvProxyConfig config) {
  struct State {
    std::string http, https;
    NoProxy no_proxy;
  };
  auto state = std::make_shared<const State>(
      State{config.http_proxy, config.https_proxy, parseNoProxy(config.no_proxy)});
  return [state](const Target& t) -> Result<Proxy> {
    std::string value;
    if (t.scheme == "https") value = state->https.empty() ? state->http : state->https;
    if (t.scheme == "http") value = state->http;
    if (value.empty() || !useProxy(state->no_proxy, t)) return Proxy{};
    return parseProxy(value);
  };
}

ProxyFunc ProxyFromEnvironment() { return ProxyFromConfig(EnvProxyConfigFromEnvironment()); }

}  // namespace bw::httpc
