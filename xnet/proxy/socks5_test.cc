/*
 * Drives the SOCKS5 dialer against a FakeDialer whose connection replays a scripted byte string
 * and records what the client writes, dials and closes. The table test compares every byte the
 * client sends with the expected handshake and checks the error text. It also checks that the
 * proxy connection is closed exactly when Dial fails after dialing; on success the connection must
 * then yield the bytes queued after the handshake. Separate tests cover a forward dial error and
 * the whole reply-code text table.
 */
#include "xnet/proxy/socks5_internal.h"

#include <gtest/gtest.h>

#include "xnet/proxy/fakes_test.h"

namespace bw::xnet::proxy {
namespace {

using testing::FakeDialer;

// Builds a byte string from small integers so protocol bytes can be written as numbers in the case
// table.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

const std::string kGreetNone = bytes({5, 1, 0});
const std::string kGreetBoth = bytes({5, 2, 0, 2});
// A successful CONNECT reply with an IPv4 bound address and two port bytes, all of which the
// client must consume.
const std::string kOkIPv4 = bytes({5, 0, 0, 1, 9, 9, 9, 9, 0x12, 0x34});

// Each case lists the proxy's replies and the exact bytes the client must write. The 255- and
// 256-byte names and the 256-byte user and password probe the one-byte length limits, and the
// truncated replies check which read reports EOF.
TEST(SOCKS5, ExchangesExactlyTheseBytes) {
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  const std::string u256(256, 'u');
  struct Case {
    std::string name;
    std::string user, password, network, address;
    std::string replies;  // what the proxy answers
    std::string written;  // what the client must have sent, all of it
    std::string error;    // "" for success
    // False for cases refused before the forward dialer is used.
    bool dialed = true;
  } cases[] = {
      {"ipv4 without auth", "", "", "tcp", "10.0.0.1:80", bytes({5, 0}) + kOkIPv4,
       kGreetNone + bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), ""},
      {"name with auth, bound name skipped", "u", "p", "tcp4", "db.example:3306",
       bytes({5, 2, 1, 0, 5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 0}),
       kGreetBoth + bytes({1, 1, 'u', 1, 'p'}) + bytes({5, 1, 0, 3, 10}) + "db.example" + bytes({0x0c, 0xea}), ""},
      {"ipv6 destination, ipv6 bound", "", "", "tcp6", "[2001:db8::1]:443",
       bytes({5, 0, 5, 0, 0, 4}) + std::string(16, '\0') + bytes({1, 187}),
       kGreetNone + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}), ""},
      {"ipv4-mapped destination goes as ipv4", "", "", "tcp", "[::ffff:10.0.0.1]:80", bytes({5, 0}) + kOkIPv4,
       kGreetNone + bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), ""},
      {"name of 255 bytes is sent", "", "", "tcp", n255 + ":1", bytes({5, 0}) + kOkIPv4,
       kGreetNone + bytes({5, 1, 0, 3, 255}) + n255 + bytes({0, 1}), ""},
      {"name of 256 bytes fails after the greeting", "", "", "tcp", n256 + ":1", bytes({5, 0}), kGreetNone,
       "proxy: destination hostname too long: " + n256},
      {"user of 256 bytes offers no auth", u256, "p", "tcp", "h:1", bytes({5, 255}), kGreetNone,
       "proxy: SOCKS5 proxy at proxy:1080 requires authentication"},
      {"empty user offers no auth", "", "p", "tcp", "h:1", bytes({5, 255}), kGreetNone,
       "proxy: SOCKS5 proxy at proxy:1080 requires authentication"},
      {"password of 256 bytes offers no auth", "u", std::string(256, 'p'), "tcp", "h:1", bytes({5, 255}),
       kGreetNone, "proxy: SOCKS5 proxy at proxy:1080 requires authentication"},
      {"credentials rejected", "u", "secret", "tcp", "h:1", bytes({5, 2, 1, 1}),
       kGreetBoth + bytes({1, 1, 'u', 6}) + "secret", "proxy: SOCKS5 proxy at proxy:1080 rejected username/password"},
      {"unexpected version", "", "", "tcp", "h:1", bytes({4, 0}), kGreetNone,
       "proxy: SOCKS5 proxy at proxy:1080 has unexpected version 4"},
      {"connection refused", "", "", "tcp", "h:1", bytes({5, 0, 5, 5, 0, 1}), kGreetNone + bytes({5, 1, 0, 3, 1, 'h', 0, 1}),
       "proxy: SOCKS5 proxy at proxy:1080 failed to connect: connection refused"},
      {"reply code 9", "", "", "tcp", "h:1", bytes({5, 0, 5, 9, 0, 1}), kGreetNone + bytes({5, 1, 0, 3, 1, 'h', 0, 1}),
       "proxy: SOCKS5 proxy at proxy:1080 failed to connect: unknown error"},
      {"unknown bound address type", "", "", "tcp", "h:1", bytes({5, 0, 5, 0, 0, 7}),
       kGreetNone + bytes({5, 1, 0, 3, 1, 'h', 0, 1}), "proxy: got unknown address type 7 from SOCKS5 proxy at proxy:1080"},
      {"greeting reply cut short", "", "", "tcp", "h:1", bytes({5}), kGreetNone,
       "proxy: failed to read greeting from SOCKS5 proxy at proxy:1080: unexpected EOF"},
      {"no greeting reply", "", "", "tcp", "h:1", "", kGreetNone,
       "proxy: failed to read greeting from SOCKS5 proxy at proxy:1080: EOF"},
      {"bound port missing", "", "", "tcp", "h:1", bytes({5, 0, 5, 0, 0, 1, 1, 2, 3, 4}),
       kGreetNone + bytes({5, 1, 0, 3, 1, 'h', 0, 1}), "proxy: failed to read port from SOCKS5 proxy at proxy:1080: EOF"},
      {"bound domain length missing", "", "", "tcp", "h:1", bytes({5, 0, 5, 0, 0, 3}),
       kGreetNone + bytes({5, 1, 0, 3, 1, 'h', 0, 1}),
       "proxy: failed to read domain length from SOCKS5 proxy at proxy:1080: EOF"},
      {"port 0", "", "", "tcp", "h:0", "", "", "proxy: port number out of range: 0"},
      {"port not a number", "", "", "tcp", "h:http", "", "", "proxy: failed to parse port number: http"},
      {"destination without port", "", "", "tcp", "h", "", "", "address h: missing port in address"},
      {"udp is refused before dialing", "", "", "udp", "h:53", "", "",
       "proxy: no support for SOCKS5 proxy connections of type udp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = std::make_shared<FakeDialer>();
    // Successful cases append "after" past the handshake, so the test can prove the client read
    // exactly the handshake bytes and no more; failing cases queue nothing extra.
    forward->state->replies = c.replies + (c.error.empty() ? "after" : "");
    auto d = SOCKS5("tcp", "proxy:1080", Auth{c.user, c.password}, forward);
    auto conn = d->Dial(c.network, c.address);

    // written holds everything sent, so extra or missing bytes after the expected ones also fail
    // here.
    EXPECT_EQ(forward->state->written, c.written);
    ASSERT_EQ(forward->dials.size(), c.dialed ? 1u : 0u);
    if (c.dialed) {
      EXPECT_EQ(forward->dials[0].first, "tcp");
      EXPECT_EQ(forward->dials[0].second, "proxy:1080");
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), c.error);
      // A failure after the forward dial must close the proxy connection once; the udp case never
      // dials, so nothing is closed.
      EXPECT_EQ(forward->state->closes, c.dialed ? 1 : 0) << "the connection to the proxy is closed";
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(forward->state->closes, 0);
    // From here on the connection carries the destination's bytes.
    std::uint8_t buf[5];
    // Reading exactly five bytes gives "after" only if the whole handshake reply, bound address
    // and port included, was consumed.
    ASSERT_TRUE(ReadFull(**conn, buf));
    EXPECT_EQ(std::string(buf, buf + 5), "after");
  }
}

TEST(SOCKS5, AForwardFailureIsReturnedUnchanged) {
  auto forward = std::make_shared<FakeDialer>();
  // The forward dialer's error must come back as is, with no "proxy: " prefix or other wrapping.
  forward->error = "dial tcp 10.0.0.9:1080: connect: connection refused";
  auto conn = SOCKS5("tcp", "10.0.0.9:1080", std::nullopt, forward)->Dial("tcp", "h:1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), forward->error);
}

TEST(SOCKS5, ReplyTexts) {
  const char* want[] = {"",
                        "general failure",
                        "connection forbidden",
                        "network unreachable",
                        "host unreachable",
                        "connection refused",
                        "TTL expired",
                        "command not supported",
                        "address type not supported",
                        "unknown error"};
  // Codes 0 through 9 cover every table entry and the first unknown code; 255 checks the top of
  // the range.
  for (int code = 0; code < 10; ++code) EXPECT_EQ(ReplyText(static_cast<std::uint8_t>(code)), want[code]) << code;
  EXPECT_EQ(ReplyText(255), "unknown error");
}

}  // namespace
}  // namespace bw::xnet::proxy
