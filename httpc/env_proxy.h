#pragma once
// The standard choice of an HTTP proxy from the environment: HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY, each read in upper case first, then lower case.
//
//  - https requests use HTTPS_PROXY, or HTTP_PROXY when that is empty; http
//    requests use HTTP_PROXY.
//  - A value without a usable scheme ("proxy:3128") means an http proxy; the
//    schemes http, https and socks5 are understood. Missing ports default to
//    80, 443 and 1080.
//  - No proxy for "localhost", loopback addresses, and destinations NO_PROXY
//    lists: "*" (everything), IP addresses and CIDR networks (IP
//    destinations only), and names, optionally with a port: "example.com"
//    matches it and every name under it, ".example.com" and "*.example.com"
//    only names under it. Matching ignores case.

#include <string>

#include "httpc/httpc.h"

namespace bw::httpc {

struct EnvProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};

// Reads the three settings from the environment now.
EnvProxyConfig EnvProxyConfigFromEnvironment();

// The proxy function for a configuration. An unusable proxy value fails the
// requests that would use it with `invalid proxy address "<value>": ...`
// (password masked).
ProxyFunc ProxyFromConfig(EnvProxyConfig config);

// ProxyFromConfig(EnvProxyConfigFromEnvironment()): the environment is read
// once, when this is called.
ProxyFunc ProxyFromEnvironment();

}  // namespace bw::httpc
