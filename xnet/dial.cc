/*
 * Dials TCP through netbase and, when a read/write time-out is asked for, wraps the connection in
 * toConn. dialWith sets the dial time-out, keep-alive and stop signal, and logs failures. For
 * wrapped connections it also bumps two process-wide counters, builds the head text used as a log
 * prefix and sets SO_LINGER. toConn then moves its own read and write deadlines from the DialEnv
 * clocks. Whichever of a time-out, Close or destruction first flips closed_ decrements the open
 * count. timeoutCapableDialer reads the shared time-out atomic at every dial.
 */
#include "xnet/dial.h"

#include <sys/socket.h>

#include <ctime>

#include "core/uptime/uptime.h"
#include "log/log.h"
#include "text/duration.h"
#include "xnet/dial_internal.h"

namespace bw::xnet {
namespace {

std::atomic<std::uint32_t> g_made{0};  // wrapped connections made; the newest one's sequence number
std::atomic<std::uint32_t> g_open{0};  // wrapped connections now open

}  // namespace

// A function-local static, built once on the first call; the lambdas read the clocks each time
// they are called, not when the static is built.
const DialEnv& SystemDialEnv() {
  static const DialEnv env{
      [] { return std::chrono::system_clock::now(); },
      [] { return std::chrono::steady_clock::now(); },
      [] { return core::uptime::Get(); },
  };
  return env;
}

std::uint32_t WrappedConnsMade() { return g_made.load(); }
std::uint32_t WrappedConnsOpen() { return g_open.load(); }

std::string headTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Truncated, not rounded: 129 ms gives 12 hundredths, and 9 ms gives 0 and no fraction.
  auto hundredths = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count() / 10;
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  std::string out = buf;
  // 50 hundredths prints ".5" and 5 prints ".05": the tens digit is always written, the units
  // digit only when non-zero.
  if (hundredths != 0) {
    out += '.';
    out += static_cast<char>('0' + hundredths / 10);
    if (hundredths % 10 != 0) out += static_cast<char>('0' + hundredths % 10);
  }
  return out;
}

Result<ConnPtr> dialWith(const DialEnv& env, const chan::Signal* stop, std::string_view network,
                         std::string_view address, Duration dial_timeout, Duration rw_timeout) {
  netbase::TCPDialOptions options;
  options.timeout = dial_timeout;
  // A 30 s dial time-out gives 22.5 s of keep-alive. A zero or negative dial time-out gives zero
  // or less and falls to the next line.
  options.keepalive = dial_timeout * 3 / 4;
  // Without a dial time-out keep-alive stays on, at a common default period.
  if (options.keepalive.count() <= 0) options.keepalive = std::chrono::seconds(15);
  options.stop = stop;

  auto conn = netbase::DialTCP(network, address, options);
  if (!conn) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", stop != nullptr, network, address, dial_timeout, rw_timeout,
                conn.error());
    return conn;
  }
  // A time-out of 1 ns or less, zero and negative included, returns the bare connection: no
  // counting, no head and no linger.
  if (rw_timeout <= Duration(1)) return conn;

  // fetch_add returns the old value, so adding 1 gives this connection's number; the first one is
  // 1.
  std::uint32_t n = g_made.fetch_add(1) + 1;
  std::uint32_t open = g_open.fetch_add(1) + 1;
  std::string head = "{conn:" + std::to_string(n) + " (" + headTime(env.wall_now()) + ") addr:" +
                     std::string(address) + " tout:" + text::FormatDuration(rw_timeout) + "}";
  log::Debugln(head, "dial;", open, "open");

  if (int fd = (*conn)->NativeHandle(); fd >= 0) {
    // Unsent data gets as long as one read or write may take.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(rw_timeout).count();
    // Whole seconds, truncated: 500 ms gives 0 and is raised to 1, and 80 s gives 80.
    linger l{1, static_cast<int>(secs < 1 ? 1 : secs)};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // The wrapper keeps its own copy of env, so the caller's DialEnv need not outlive it.
  return ConnPtr(std::make_unique<toConn>(std::move(*conn), std::move(head), rw_timeout, env));
}

Result<ConnPtr> Dial(const chan::Signal& stop, std::string_view network, std::string_view address,
                     Duration dial_timeout, Duration rw_timeout) {
  return dialWith(SystemDialEnv(), &stop, network, address, dial_timeout, rw_timeout);
}

Result<ConnPtr> Dial(std::string_view network, std::string_view address, Duration dial_timeout,
                     Duration rw_timeout) {
  return dialWith(SystemDialEnv(), nullptr, network, address, dial_timeout, rw_timeout);
}

toConn::toConn(ConnPtr conn, std::string head, Duration rw_timeout, const DialEnv& env)
    : conn_(std::move(conn)), head_(std::move(head)), rwTimeout_(rw_timeout), env_(env) {}

// closed_ guards the counting, so an explicit Close followed by destruction decrements the open
// count once.
toConn::~toConn() {
  if (closed_.load() == 0) (void)Close();
}

Result<std::size_t> toConn::Read(std::span<std::uint8_t> buf) {
  // Moving the deadline costs a system call's worth of bookkeeping; once per
  // uptime second is enough to keep a busy connection alive.
  std::uint32_t up = env_.uptime();
  // Relaxed order is enough because the stored second is only compared. Reads and writes each keep
  // their own second, so a reader thread and a writer thread never move each other's deadline.
  if (up != uptimeOnRdDeadline_.load(std::memory_order_relaxed)) {
    uptimeOnRdDeadline_.store(up, std::memory_order_relaxed);
    (void)conn_->SetReadDeadline(env_.now() + rwTimeout_);
  }
  auto r = conn_->Read(buf);
  if (!r) handleError(r.error(), "read");
  return r;
}

Result<std::size_t> toConn::Write(std::span<const std::uint8_t> data) {
  std::uint32_t up = env_.uptime();
  if (up != uptimeOnWrDeadline_.load(std::memory_order_relaxed)) {
    uptimeOnWrDeadline_.store(up, std::memory_order_relaxed);
    (void)conn_->SetWriteDeadline(env_.now() + rwTimeout_);
  }
  auto r = conn_->Write(data);
  if (!r) handleError(r.error(), "write");
  return r;
}

void toConn::handleError(const Error& err, const char* op) {
  // Only time-outs close the wrapper. Other errors go back to the caller unchanged, and the
  // connection stays counted as open.
  if (!err.Is(netbase::kTimeout)) return;
  // The exchange lets exactly one of handleError, Close and the destructor decrement the open
  // count; a time-out after a close only logs.
  if (closed_.exchange(1) == 0) {
    std::uint32_t open = g_open.fetch_sub(1) - 1;
    log::Println(head_, op, "timeout, closing;", open, "open");
    (void)conn_->Close();
    return;
  }
  log::Println(head_, op, "timeout");
}

Status toConn::Close() {
  if (closed_.exchange(1) == 0) {
    std::uint32_t open = g_open.fetch_sub(1) - 1;
    log::Debugln(head_, "close;", open, "open");
  }
  // The underlying Close runs on every call, so a second Close returns that connection's own
  // result, which the tests see as a closed error.
  return conn_->Close();
}

Result<ConnPtr> timeoutCapableDialer::Dial(std::string_view network, std::string_view address) {
  // The atomic is read at each dial, so a changed time-out applies to later connections, not to
  // those already made.
  return xnet::Dial(network, address, dialTimeout_, Duration(rwTimeout_.load()));
}

// The dialer holds a reference to rw_timeout, so that atomic must outlive the dialer.
std::shared_ptr<timeoutCapableDialer> getDialer(Duration dial_timeout, const std::atomic<std::int64_t>& rw_timeout) {
  return std::make_shared<timeoutCapableDialer>(dial_timeout, rw_timeout);
}

}  // namespace bw::xnet
