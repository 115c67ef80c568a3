// SOCKS5 over real loopback sockets, against a scripted proxy.

#include <gtest/gtest.h>

#include "testing/servers/servers.h"
#include "xnet/proxy/proxy.h"
#include "xnet/proxy/socks5_internal.h"

namespace bw::xnet::proxy {
namespace {

using ::bw::testing::servers::Bytes;
using ::bw::testing::servers::HttpServer;
using ::bw::testing::servers::Socks5Script;
using ::bw::testing::servers::Socks5Server;

// Treats the first failed Read as end of stream, so it returns only once the destination closes;
// the test server's reply asks for Connection: close.
std::string readAll(Conn& c) {
  std::string out;
  std::uint8_t buf[1024];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// Runs a full exchange over real sockets. The scripted proxy picks password auth, the destination
// is named so it must reach the proxy unresolved, and the HTTP bytes must pass through untouched.
TEST(SOCKS5Loopback, RoundTripWithAuthenticationAndAnUnresolvedName) {
  HttpServer dest({.reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"});
  Socks5Server proxy(Socks5Script{.method_reply = {5, 2}, .auth_reply = {1, 0}});

  auto dialer = SOCKS5("tcp", proxy.Addr(), Auth{"user", "pass"}, DirectDialer());
  auto conn = dialer->Dial("tcp", "localhost:" + std::to_string(dest.Port()));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string request = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE((*conn)->Write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  EXPECT_EQ(readAll(**conn), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(dest.WaitRequest().request_line, "GET /x HTTP/1.1");
  (void)(*conn)->Close();

  // The proxy's record: the greeting offers both methods, the auth request holds length-prefixed
  // "user" and "pass", and the CONNECT request carries the 9-byte name "localhost" with the port's
  // high byte first.
  auto seen = proxy.WaitSeen();
  EXPECT_EQ(seen.greeting, (Bytes{5, 2, 0, 2}));
  EXPECT_EQ(seen.auth, (Bytes{1, 4, 'u', 's', 'e', 'r', 4, 'p', 'a', 's', 's'}));
  Bytes want_request = {5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't',
                        static_cast<std::uint8_t>(dest.Port() >> 8), static_cast<std::uint8_t>(dest.Port() & 0xff)};
  EXPECT_EQ(seen.request, want_request);
}

// No credentials are given, so every case expects the no-auth-only greeting; client_closed checks
// that each failure path closes the socket to the proxy.
TEST(SOCKS5Loopback, AFailedExchangeClosesTheConnectionToTheProxy) {
  struct Case {
    Socks5Script script;
    std::string error_tail;
  } cases[] = {
      {Socks5Script{.method_reply = {4, 0}}, " has unexpected version 4"},
      {Socks5Script{.method_reply = {5, 255}}, " requires authentication"},
      {Socks5Script{.connect_reply = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}, " failed to connect: connection refused"},
  };
  for (const auto& c : cases) {
    Socks5Server proxy(c.script);
    auto conn = SOCKS5("tcp", proxy.Addr(), std::nullopt, DirectDialer())->Dial("tcp", "10.0.0.1:80");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), "proxy: SOCKS5 proxy at " + proxy.Addr() + c.error_tail);
    auto seen = proxy.WaitSeen();
    EXPECT_EQ(seen.greeting, (Bytes{5, 1, 0}));
    EXPECT_TRUE(seen.client_closed);
  }
}

}  // namespace
}  // namespace bw::xnet::proxy
