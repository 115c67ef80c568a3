#pragma once
// Internals of dial.cc, visible to the network set-up and to tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "xnet/dial.h"

namespace bw::xnet {

// What the wrapper reads the time and the uptime from; tests hand their own.
struct DialEnv {
  std::function<std::chrono::system_clock::time_point()> wall_now;  // for the head text
  std::function<netbase::Deadline()> now;                                    // for deadlines
  std::function<std::uint32_t()> uptime;                            // whole seconds
};
// The system clocks and core::uptime.
const DialEnv& SystemDialEnv();

// Dial with a given environment; stop may be null.
Result<ConnPtr> dialWith(const DialEnv& env, const chan::Signal* stop, std::string_view network,
                         std::string_view address, Duration dial_timeout, Duration rw_timeout);

// "20240102030405.5": local time, hundredths with trailing zeros dropped.
std::string headTime(std::chrono::system_clock::time_point t);

// The wrapped connection.
class toConn final : public Conn {
 public:
  toConn(ConnPtr conn, std::string head, Duration rw_timeout, const DialEnv& env);
  // Closes the connection when nobody did; failures are swallowed.
  ~toConn() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // Counts the connection closed (once) and closes the underlying
  // connection, returning its result, however often it is called.
  Status Close() override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // The wrapper alone manages its deadlines: these do nothing.
  Status SetDeadline(netbase::Deadline) override { return Ok(); }
  Status SetReadDeadline(netbase::Deadline) override { return Ok(); }
  Status SetWriteDeadline(netbase::Deadline) override { return Ok(); }
  int NativeHandle() const override { return conn_->NativeHandle(); }

  const std::string& head() const { return head_; }

 private:
  void handleError(const Error& err, const char* op);

  const ConnPtr conn_;
  const std::string head_;  // "{conn:%d (%s) addr:%s tout:%s}"
  const Duration rwTimeout_;
  const DialEnv env_;
  std::atomic<std::uint32_t> uptimeOnRdDeadline_{0};
  std::atomic<std::uint32_t> uptimeOnWrDeadline_{0};
  std::atomic<std::uint32_t> closed_{0};
};

// The base dialer: Dial without context, with dialTimeout and the current
// value of the read/write time-out it refers to (nanoseconds).
class timeoutCapableDialer final : public Dialer {
 public:
  timeoutCapableDialer(Duration dial_timeout, const std::atomic<std::int64_t>& rw_timeout)
      : dialTimeout_(dial_timeout), rwTimeout_(rw_timeout) {}
  Result<ConnPtr> Dial(std::string_view network, std::string_view address) override;
  Duration dialTimeout() const { return dialTimeout_; }

 private:
  const Duration dialTimeout_;
  const std::atomic<std::int64_t>& rwTimeout_;
};

std::shared_ptr<timeoutCapableDialer> getDialer(Duration dial_timeout, const std::atomic<std::int64_t>& rw_timeout);

}  // namespace bw::xnet
