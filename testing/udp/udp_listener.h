#pragma once
// A UDP listener on the loopback interface for integration tests (test
// support; linked by tests only).
//
//   testing::udp::Listener agg;                  // 127.0.0.1, a free port
//   send to "127.0.0.1:" + std::to_string(agg.Port());
//   while (auto d = agg.Receive(2s)) ... d->bytes, d->at ...
//
// Datagrams are read by a thread of the listener as soon as they arrive and
// kept in order with their arrival time, so a test that reads late still
// sees when each one came, and the socket's buffer never overflows while the
// test is busy elsewhere. Every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bw::testing::udp {

struct Datagram {
  std::string bytes;
  std::chrono::system_clock::time_point at;  // wall-clock time of arrival
};

class Listener {
 public:
  // Binds 127.0.0.1 on a free port (port 0) or the given one. Throws
  // std::runtime_error when the socket cannot be set up.
  explicit Listener(uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

  // The next datagram, waiting up to wait of real time for one; none when
  // none came.
  std::optional<Datagram> Receive(std::chrono::nanoseconds wait);
  // Every datagram received and not yet taken, without waiting.
  std::vector<Datagram> TakeAll();
  // Waits (up to wait) until at least n datagrams are held; true when they are.
  bool WaitFor(size_t n, std::chrono::nanoseconds wait);

 private:
  void readLoop();

  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends readLoop
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<Datagram> held_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace bw::testing::udp
