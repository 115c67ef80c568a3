/*
 * Exercises Dial and toConn against a loopback listener, with log lines captured at DEBUG. Pair
 * dials through dialWith with a DialEnv whose monotonic clock can be shifted and whose uptime
 * second is set by hand, which lets tests push a deadline into the past on demand. The made and
 * open counters are process-wide, so tests compare them with values read before acting, never with
 * absolute numbers.
 */
#include "xnet/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "log/log.h"
#include "log/logtest/logtest.h"
#include "testing/servers/servers.h"
#include "xnet/dial_internal.h"

namespace bw::xnet {
namespace {

using ::bw::testing::servers::Listener;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Routes log lines into a capture at DEBUG level for one test.
class DialTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::logtest::CaptureSink> sink_ = std::make_shared<log::logtest::CaptureSink>();
  // The scope installs the capture sink at DEBUG for the fixture's lifetime, so the dial and close
  // lines, which are logged at DEBUG, can be found.
  log::logtest::SinkScope logs_{sink_, log::LogLevel::kDebug};
};

// A failing getsockopt leaves l zeroed, which reads as linger off.
linger lingerOf(const Conn& c) {
  linger l{};
  socklen_t len = sizeof l;
  getsockopt(c.NativeHandle(), SOL_SOCKET, SO_LINGER, &l, &len);
  return l;
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(DialTest, WrapsOnlyWithAReadWriteTimeout) {
  Listener l;
  // 1 ns is still the unwrapped limit, so it has no linger. Keep-alive is three quarters of the
  // dial time-out: 30 s expects 23 from 22.5, and 60 s expects 45. Linger is rw_timeout in whole
  // seconds, at least 1.
  struct Case {
    Duration dial, rw;
    bool wrapped;
    int linger_secs;  // -1: not set
    int keepalive_secs;
  } cases[] = {
      {seconds(30), Duration(1), false, -1, 23},
      {seconds(30), milliseconds(500), true, 1, 23},
      {seconds(60), seconds(80), true, 80, 45},
  };
  for (const auto& c : cases) {
    auto conn = Dial("tcp", l.Addr(), c.dial, c.rw);
    ASSERT_TRUE(conn) << conn.error().Text();
    // Each case dials again, so each needs its own accept.
    ASSERT_TRUE(l.Accept());
    // Only a wrapped connection is a toConn, which is how the test tells the two apart.
    EXPECT_EQ(dynamic_cast<toConn*>(conn->get()) != nullptr, c.wrapped);
    auto lg = lingerOf(**conn);
    EXPECT_EQ(lg.l_onoff != 0, c.linger_secs >= 0);
    if (c.linger_secs >= 0) {
      EXPECT_EQ(lg.l_linger, c.linger_secs);
    }
    int idle = 0;
    socklen_t len = sizeof idle;
    // TCP_KEEPIDLE is where the keep-alive period shows on the socket.
    getsockopt((*conn)->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    EXPECT_EQ(idle, c.keepalive_secs);
  }
}

TEST(HeadTime, DropsTrailingZerosOfTheHundredths) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  // mktime reads tm as local time, and headTime also formats in local time, so the expected text
  // holds in any time zone. tm_isdst of -1 lets mktime decide daylight saving.
  auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  struct Case {
    Duration frac;
    std::string want;
  } cases[] = {
      {Duration(0), "20240102030405"},
      {milliseconds(500), "20240102030405.5"},
      {milliseconds(50), "20240102030405.05"},
      {milliseconds(129), "20240102030405.12"},  // truncated, not rounded
      {milliseconds(9), "20240102030405"},
  };
  for (const auto& c : cases) {
    // The fraction is cast to the system clock's own duration type before it is added.
    EXPECT_EQ(headTime(base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.frac)), c.want);
  }
}

// A wrapper over a loopback pair whose clock and uptime the test controls.
struct Pair {
  Listener listener;
  std::atomic<std::int64_t> shift_ns{0};  // added to the real monotonic time
  // Starts at 5, not 0. toConn's stored seconds start at 0, so the first read or write sees a new
  // second and sets its deadline.
  std::atomic<std::uint32_t> uptime{5};
  DialEnv env{
      [] { return std::chrono::system_clock::now(); },
      [this] { return std::chrono::steady_clock::now() + Duration(shift_ns.load()); },
      [this] { return uptime.load(); },
  };
  ConnPtr client, server;

  explicit Pair(Duration rw) {
    // dialWith with this env instead of Dial, followed by an accept so both ends exist.
    auto c = dialWith(env, nullptr, "tcp", listener.Addr(), seconds(30), rw);
    if (!c) throw std::runtime_error(c.error().Text());
    client = std::move(*c);
    server = std::move(*listener.Accept());
  }
  void Send(std::string_view s) { (void)server->Write(asBytes(s)); }
};

TEST_F(DialTest, ReadDeadlineMovesOncePerUptimeSecond) {
  Pair p(seconds(80));
  auto* w = dynamic_cast<toConn*>(p.client.get());
  ASSERT_NE(w, nullptr);
  std::uint8_t b[1];

  p.Send("a");
  // The stored second is 0 and uptime is 5, so the deadline is set to the real time plus 80 s.
  ASSERT_TRUE(ReadFull(*w, b));  // deadline set: now + 80 s

  // The clock jumps past that deadline, but the uptime second is the same:
  // the deadline stays where it was and the read goes through.
  p.shift_ns = std::chrono::duration_cast<Duration>(-std::chrono::hours(1)).count();
  p.Send("b");
  ASSERT_TRUE(ReadFull(*w, b));

  // A new uptime second moves the deadline, now from the shifted clock,
  // which puts it in the past.
  p.uptime = 6;
  std::uint32_t open_before = WrappedConnsOpen();
  // Nothing was sent, so the read waits on the moved deadline. That deadline is now an hour minus
  // 80 s in the past, so the read fails at once.
  auto r = w->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(netbase::kTimeout));
  EXPECT_EQ(WrappedConnsOpen(), open_before - 1);
  auto closing = sink_->LinesWith(w->head() + " read timeout, closing; ");
  ASSERT_EQ(closing.size(), 1u);
  // Time-out closes are logged at INFO, unlike the dial and close lines, which are logged at
  // DEBUG.
  EXPECT_NE(closing[0].find("[INFO]"), std::string::npos);

  // A later Close closes the underlying connection again (which reports it
  // was closed) but counts nothing.
  auto c = w->Close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(netbase::kClosed));
  EXPECT_EQ(WrappedConnsOpen(), open_before - 1);
  // No "close;" line appears, because the time-out already counted the close.
  EXPECT_TRUE(sink_->LinesWith(w->head() + " close;").empty());
}

TEST_F(DialTest, CallerDeadlinesAreIgnored) {
  Pair p(seconds(80));
  // A deadline in the past would fail any read, but the wrapper accepts and ignores it, so the
  // read below still succeeds.
  ASSERT_TRUE(p.client->SetReadDeadline(std::chrono::steady_clock::now() - seconds(1)));
  ASSERT_TRUE(p.client->SetDeadline(std::chrono::steady_clock::now() - seconds(1)));
  p.Send("x");
  std::uint8_t b[1];
  ASSERT_TRUE(ReadFull(*p.client, b));
  ASSERT_TRUE(p.client->SetWriteDeadline(std::chrono::steady_clock::now() - seconds(1)));
  EXPECT_TRUE(p.client->Write(asBytes("y")));
}

TEST_F(DialTest, WriteTimeoutAlsoCloses) {
  Pair p(seconds(80));
  // The clock is shifted before the first write, so that write sets its first deadline an hour in
  // the past and times out.
  p.shift_ns = std::chrono::duration_cast<Duration>(-std::chrono::hours(1)).count();
  std::uint32_t open_before = WrappedConnsOpen();
  auto r = p.client->Write(asBytes("z"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(netbase::kTimeout));
  EXPECT_EQ(WrappedConnsOpen(), open_before - 1);
  // A read after the close fails as closed, without a second time-out line.
  std::uint8_t b[1];
  // Fails because the time-out already closed the underlying connection.
  EXPECT_FALSE(p.client->Read(b));
  auto* w = dynamic_cast<toConn*>(p.client.get());
  EXPECT_EQ(sink_->LinesWith(w->head() + " write timeout, closing; ").size(), 1u);
}

TEST_F(DialTest, CloseAndDestructionCountOnce) {
  // The counters are process-wide, so only changes against these readings are checked.
  std::uint32_t open_before = WrappedConnsOpen();
  std::uint32_t made_before = WrappedConnsMade();
  std::string head;
  {
    Pair p(milliseconds(500));
    auto* w = dynamic_cast<toConn*>(p.client.get());
    ASSERT_NE(w, nullptr);
    head = w->head();
    EXPECT_EQ(WrappedConnsMade(), made_before + 1);
    EXPECT_EQ(WrappedConnsOpen(), open_before + 1);
    std::string want_prefix = "{conn:" + std::to_string(made_before + 1) + " (";
    EXPECT_EQ(head.rfind(want_prefix, 0), 0u) << head;
    // FormatDuration writes 500 ms as "500ms".
    std::string want_tail = ") addr:" + p.listener.Addr() + " tout:500ms}";
    EXPECT_EQ(head.substr(head.size() - want_tail.size()), want_tail);
    EXPECT_EQ(sink_->LinesWith(head + " dial; " + std::to_string(open_before + 1) + " open").size(), 1u);
  }
  // Destroyed without Close: closed and counted once.
  EXPECT_EQ(WrappedConnsOpen(), open_before);
  EXPECT_EQ(sink_->LinesWith(head + " close; " + std::to_string(open_before) + " open").size(), 1u);

  Pair q(milliseconds(500));
  // The first Close succeeds and counts. The second gets the underlying connection's error and
  // counts nothing.
  ASSERT_TRUE(q.client->Close());
  EXPECT_FALSE(q.client->Close());
  EXPECT_EQ(WrappedConnsOpen(), open_before);
}

TEST_F(DialTest, FailedDialIsLoggedAtDebug) {
  std::string addr;
  {
    // The listener closes at the end of the block, so its address then refuses connections.
    Listener gone;
    addr = gone.Addr();
  }
  chan::Signal stop;
  auto conn = Dial(stop, "tcp", addr, seconds(60), seconds(80));
  ASSERT_FALSE(conn);
  // %t prints true because a stop signal was passed, and the durations appear as 1m0s and 1m20s.
  auto lines = sink_->LinesWith("Dial(true, tcp, " + addr + ", 1m0s, 1m20s) failed: dial tcp " + addr +
                         ": connect: connection refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[DEBUG]"), std::string::npos);
}

}  // namespace
}  // namespace bw::xnet
