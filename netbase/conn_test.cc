/*
 * Tests DialTCP and the TCP Conn it returns against a local Listener. They cover exchanging bytes
 * and the keep-alive socket options, the error texts of failed dials, cancellation by a stop
 * signal, read deadlines, and Close ending a blocked Read on another thread.
 */
#include "netbase/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "testing/servers/servers.h"

namespace bw::netbase {
namespace {

using ::bw::testing::servers::Listener;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// v starts at -1, so an option that getsockopt does not fill in reads as -1.
int sockOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(DialTCP, CarriesBytesBothWays) {
  Listener l;
  TCPDialOptions options;
  options.keepalive = std::chrono::milliseconds(22500);
  auto client = DialTCP("tcp", l.Addr(), options);
  ASSERT_TRUE(client) << client.error().Text();
  auto server = l.Accept();
  ASSERT_TRUE(server);

  EXPECT_EQ((*client)->RemoteAddr(), l.Addr());
  EXPECT_EQ((*client)->LocalAddr(), (*server)->RemoteAddr());
  int fd = (*client)->NativeHandle();
  // The single keepalive period sets both the idle time and the probe interval.
  EXPECT_EQ(sockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 23);  // 22.5 s rounded up
  EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 23);

  ASSERT_TRUE((*client)->Write(asBytes("ping")));
  std::uint8_t buf[4];
  ASSERT_TRUE(ReadFull(**server, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  ASSERT_TRUE((*server)->Write(asBytes("po")));
  // The server writes two bytes and then closes. The client reads exactly those two, and its next
  // Read must report the end of the stream as kEOF.
  ASSERT_TRUE((*server)->Close());
  std::uint8_t two[2];
  ASSERT_TRUE(ReadFull(**client, two));
  auto eof = (*client)->Read(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(errors::kEOF));
}

TEST(DialTCP, ReportsFailuresWithTheirCause) {
  std::string closed_addr;
  {
    // The listener closes when this scope ends, so dialing its address afterwards is refused.
    Listener gone;
    closed_addr = gone.Addr();
  }
  auto refused = DialTCP("tcp", closed_addr, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp " + closed_addr + ": connect: connection refused");

  auto network = DialTCP("udp", "127.0.0.1:53", {});
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().Text(), "dial udp: unknown network udp");

  auto no_port = DialTCP("tcp", "127.0.0.1", {});
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().Text(), "dial tcp: address 127.0.0.1: missing port in address");

  Listener l;
  chan::Signal stop;
  // The signal fires before the dial starts, so DialTCP gives up with kCanceled.
  stop.Fire();
  TCPDialOptions options;
  options.stop = &stop;
  auto canceled = DialTCP("tcp", l.Addr(), options);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(kCanceled));
}

TEST(TCPConn, DeadlinesAndCloseEndOperations) {
  Listener l;
  auto client = DialTCP("tcp4", l.Addr(), {});
  ASSERT_TRUE(client);
  auto server = l.Accept();
  ASSERT_TRUE(server);
  Conn& c = **client;

  // A deadline already in the past makes Read fail with kTimeout. The error text names both ends
  // as local->remote.
  ASSERT_TRUE(c.SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  std::uint8_t buf[8];
  auto timed_out = c.Read(buf);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(kTimeout));
  EXPECT_EQ(timed_out.error().Text(), "read tcp " + c.LocalAddr() + "->" + c.RemoteAddr() + ": i/o timeout");

  // Close on another thread ends a read that waits without a deadline.
  ASSERT_TRUE(c.SetReadDeadline(kNoDeadline));
  // This starts as a success, so the check below shows that the reader thread replaced it with an
  // error.
  Result<std::size_t> blocked = 0;
  std::thread reader([&] { blocked = c.Read(buf); });
  ASSERT_TRUE(c.Close());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(kClosed));

  // After a Close, a second Close fails with kClosed, and Write fails too.
  auto again = c.Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kClosed));
  EXPECT_FALSE(c.Write(asBytes("x")));
}

}  // namespace
}  // namespace bw::netbase
