#include "xnet/net_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "httpc/env_proxy.h"
#include "httpc/httpc.h"
#include "netbase/url.h"
#include "xnet/dial_internal.h"
#include "xnet/net_setup_internal.h"
#include "xnet/proxy/proxy.h"

namespace bw::xnet {
namespace built_in_roots {
// Generated at configure time from the system's CA bundle.
extern const char kPEM[];
extern const std::size_t kPEMSize;
}  // namespace built_in_roots

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kDialTimeout = seconds(30);
constexpr Duration kTLSHandshakeTimeout = seconds(15);
constexpr Duration kResponseHeaderTimeout = seconds(30);
constexpr Duration kIdleConnTimeout = seconds(180);
constexpr Duration kClientTimeLimit = seconds(60);

// The base dialer's read/write time-out: HTTP connections are never wrapped.
const std::atomic<std::int64_t> kNoRwTimeout{0};

// The transport's proxy choice for a SOCKS dialer: libcurl speaks SOCKS5
// itself, so the dialer is asked where a connection would go rather than
// asked to make it.
httpc::ProxyFunc socksProxy(proxy::DialerPtr dialer) {
  return [dialer](const httpc::Target& t) -> Result<httpc::Proxy> {
    auto hop = dialer->ProxyFor("tcp", netbase::JoinHostPort(t.host, std::to_string(t.port)));
    if (!hop) return Fail(hop.error());
    if (!*hop) return httpc::Proxy{};
    return httpc::Proxy{"socks5h://" + (*hop)->addr, (*hop)->user, (*hop)->password};
  };
}

// Every request through one HTTP(S) proxy, with basic authorization from
// the URL's user information.
httpc::ProxyFunc fixedProxy(const netbase::URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  httpc::Proxy p{url.scheme + "://" + netbase::JoinHostPort(url.Hostname(), port), "", ""};
  if (url.user) {
    p.user = url.user->username;
    p.password = url.user->password;
  }
  return [p](const httpc::Target&) -> Result<httpc::Proxy> { return p; };
}

std::mutex g_roots_mu;
std::shared_ptr<const std::string> g_roots;  // guarded by g_roots_mu; set once

}  // namespace

std::string_view BuiltInRootsPEM() { return {built_in_roots::kPEM, built_in_roots::kPEMSize}; }

int CountPEMCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return n;
}

void loadCaRootCerts() {
  std::shared_ptr<const std::string> roots;
  {
    std::lock_guard lock(g_roots_mu);
    if (!g_roots) {
      auto pem = std::make_shared<const std::string>(BuiltInRootsPEM());
      if (CountPEMCertificates(*pem) == 0) throw std::logic_error("invalid PEM");
      g_roots = std::move(pem);
    }
    roots = g_roots;
  }
  // Applied to whatever transport is installed now, also when the roots
  // were read before: a later set-up must not lose them.
  httpc::Transport t = *httpc::CurrentTransport();
  t.trusted_roots_pem = std::move(roots);
  httpc::InstallTransport(std::move(t));
}

Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  httpc::Transport t;
  t.connect_timeout = kDialTimeout;
  t.tls_handshake_timeout = kTLSHandshakeTimeout;
  t.response_header_timeout = kResponseHeaderTimeout;
  t.idle_timeout = kIdleConnTimeout;
  t.keepalive = kDialTimeout * 3 / 4;
  t.skip_verify = skip_certs;

  auto base = getDialer(kDialTimeout, kNoRwTimeout);
  proxy::SetDirectDialer(base);

  if (proxy_uri == "auto") {
    auto dialer = proxy::FromEnvironment();
    if (dialer == proxy::DirectDialer()) {
      t.proxy = httpc::ProxyFromEnvironment();
    } else {
      t.proxy = socksProxy(std::move(dialer));
    }
  } else if (!proxy_uri.empty()) {
    auto url = netbase::ParseURL(proxy_uri);
    if (!url) return Fail(url.error());
    if (url->scheme == "http" || url->scheme == "https") {
      t.proxy = fixedProxy(*url);
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto dialer = proxy::FromURL(*url, base);
      if (!dialer) return Fail(dialer.error());
      t.proxy = socksProxy(std::move(*dialer));
    } else {
      return Fail("unknown scheme " + url->scheme);
    }
  }

  httpc::InstallTransport(std::move(t));
  if (override_os_certs) loadCaRootCerts();
  httpc::InstallDefaultClient(httpc::Client(kClientTimeLimit, httpc::Redirects::kFollow));
  return Ok();
}

}  // namespace bw::xnet
