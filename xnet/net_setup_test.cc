#include "xnet/net_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "httpc/httpc.h"
#include "testing/env/env.h"
#include "xnet/dial_internal.h"
#include "xnet/proxy/proxy.h"

namespace bw::xnet {
namespace {

namespace env = ::bw::testing::env;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test starts without the proxy variables; they are put back after it.
class NetSetupTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY",   "all_proxy",  "NO_PROXY", "no_proxy",
                                           "HTTP_PROXY",   "http_proxy",  "HTTPS_PROXY", "https_proxy"};
  // The proxy the installed transport picks for url's destination.
  static Result<httpc::Proxy> proxyFor(const std::string& scheme, const std::string& host, int port) {
    auto t = httpc::CurrentTransport();
    if (!t->proxy) return httpc::Proxy{};
    return t->proxy(httpc::Target{scheme, host, port});
  }

 private:
  env::SavedVariables saved_{kNames, env::SavedVariables::Start::kUnset};
};

TEST_F(NetSetupTest, ChoosesTheProxy) {
  struct Case {
    std::string name, proxy_uri;
    std::vector<std::pair<const char*, const char*>> env;
    std::string scheme, host;
    int port;
    std::string want_url, want_user{}, want_password{};
  } cases[] = {
      {"auto without variables", "auto", {}, "https", "api.example", 443, ""},
      {"auto follows HTTP_PROXY for https",
       "auto",
       {{"HTTP_PROXY", "proxy.example:3128"}},
       "https",
       "api.example",
       443,
       "http://proxy.example:3128"},
      {"auto prefers HTTPS_PROXY",
       "auto",
       {{"HTTP_PROXY", "h.example:1"}, {"https_proxy", "http://u:p@s.example"}},
       "https",
       "api.example",
       443,
       "http://s.example:80",
       "u",
       "p"},
      {"auto honours NO_PROXY", "auto", {{"HTTP_PROXY", "proxy:3128"}, {"NO_PROXY", "api.example"}}, "https",
       "api.example", 443, ""},
      {"auto skips loopback", "auto", {{"HTTP_PROXY", "proxy:3128"}}, "http", "127.0.0.1", 80, ""},
      {"auto takes SOCKS_SERVER over the HTTP variables",
       "auto",
       {{"SOCKS_SERVER", "socks.example:1080"}, {"HTTPS_PROXY", "proxy:3128"}},
       "https",
       "api.example",
       443,
       "socks5h://socks.example:1080"},
      {"auto SOCKS with NO_PROXY", "auto", {{"ALL_PROXY", "socks5://socks.example"}, {"NO_PROXY", "*.example"}},
       "https", "api.example", 443, ""},
      {"empty means no proxy", "", {{"HTTP_PROXY", "proxy:3128"}, {"SOCKS_SERVER", "s:1"}}, "http", "api.example",
       80, ""},
      {"http proxy URL", "http://u:p@proxy.example", {}, "https", "api.example", 443, "http://proxy.example:80", "u",
       "p"},
      {"https proxy URL", "HTTPS://proxy.example", {{"NO_PROXY", "api.example"}}, "https", "api.example", 443,
       "https://proxy.example:443"},
      {"socks5 URL defaults to 1080", "socks5://u:secret@socks.example", {}, "https", "api.example", 443,
       "socks5h://socks.example:1080", "u", "secret"},
      {"socks URL", "socks://[::1]:9050", {}, "http", "api.example", 80, "socks5h://[::1]:9050"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : kNames) ::unsetenv(n);
    for (auto [n, v] : c.env) ::setenv(n, v, 1);
    ASSERT_TRUE(NetSetup(c.proxy_uri, false, false));
    auto p = proxyFor(c.scheme, c.host, c.port);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->url, c.want_url);
    EXPECT_EQ(p->user, c.want_user);
    EXPECT_EQ(p->password, c.want_password);
  }
}

TEST_F(NetSetupTest, ABadProxyInstallsNothing) {
  struct Case {
    std::string proxy_uri, error;
  } cases[] = {
      {"ftp://proxy.example", "unknown scheme ftp"},
      {"Auto", "unknown scheme "},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://u:secret@h:99999", "proxy: invalid port in h:99999"},
      {"10.0.0.1:1080", R"(parse "10.0.0.1:1080": first path segment in URL cannot contain colon)"},
      {"http://u:secret@h:x", R"(parse "http://u:xxxxx@h:x": invalid port ":x" after host)"},
  };
  httpc::Transport marker;
  marker.idle_timeout = seconds(7);
  for (const auto& c : cases) {
    httpc::InstallTransport(marker);
    auto st = NetSetup(c.proxy_uri, true, true);
    ASSERT_FALSE(st) << c.proxy_uri;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(st.error().Text().find("secret"), std::string::npos);
    EXPECT_EQ(httpc::CurrentTransport()->idle_timeout, seconds(7)) << c.proxy_uri;
  }
}

TEST_F(NetSetupTest, InstallsTimeoutsTLSChoicesAndTheBaseDialer) {
  struct Case {
    bool override_os_certs, skip_certs;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(NetSetup("", c.override_os_certs, c.skip_certs));
    auto t = httpc::CurrentTransport();
    EXPECT_EQ(t->connect_timeout, seconds(30));
    EXPECT_EQ(t->tls_handshake_timeout, seconds(15));
    EXPECT_EQ(t->response_header_timeout, seconds(30));
    EXPECT_EQ(t->idle_timeout, seconds(180));
    EXPECT_EQ(t->keepalive, milliseconds(22500));
    EXPECT_EQ(t->skip_verify, c.skip_certs);
    ASSERT_EQ(t->trusted_roots_pem != nullptr, c.override_os_certs);
    if (c.override_os_certs) {
      EXPECT_EQ(*t->trusted_roots_pem, BuiltInRootsPEM());
    }

    auto client = httpc::DefaultClient();
    EXPECT_EQ(client.time_limit(), seconds(60));
    EXPECT_EQ(client.redirects(), httpc::Redirects::kFollow);

    auto* base = dynamic_cast<timeoutCapableDialer*>(proxy::DirectDialer().get());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->dialTimeout(), seconds(30));
  }
}

TEST(BuiltInRoots, HoldTheSystemBundle) {
  EXPECT_GT(CountPEMCertificates(BuiltInRootsPEM()), 100);
  EXPECT_EQ(CountPEMCertificates("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"), 0);
}

}  // namespace
}  // namespace bw::xnet
