#pragma once
// The senders' parts, apart so tests can drive them with their own client
// and explicit times. Not for use outside core/aggregator and its tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "core/aggregator/client.h"
#include "core/aggregator/sender.h"
#include "core/telemetry/telemetry.h"
#include "log/line_writer.h"

namespace bw::core::aggregator::internal {

// Allows one log line per kLogInterval: the first call, then one more than
// the interval after the last allowed one.
class LogLimit {
 public:
  bool Allow(clock::TimePoint now) {
    if (last_ && now - *last_ <= kLogInterval) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<clock::TimePoint> last_;
};

// Adds the sent counter (see SentCounterName) to a sample with points.
void addSentCounter(telemetry::Sample& s, const std::string& counter_name);

// Writes samples in binbuf messages of at most the message size. Messages
// are held until Send, which hands them to the client in one batch (one
// system call for a datagram client), in order; every message is still
// judged on its own: a failed or short one is logged and lost, the client
// Reset, and the rest go on. The failure messages share one log limit; the
// dropping of over-long names has its own.
class BinbufWriter {
 public:
  BinbufWriter(Client& client, size_t message_bytes, log::LineWriter* logger, const clock::Clock& clk);

  // Encodes the sample into messages held for Send (sending early should
  // kMaxBatchMessages be held).
  void AddSample(const telemetry::Sample& s);
  // Writes the held messages.
  void Send();
  void WriteSample(const telemetry::Sample& s) {
    AddSample(s);
    Send();
  }

 private:
  struct Message {
    size_t offset;
    size_t bytes;
    size_t observations;
  };
  void reportLongNames(std::span<const telemetry::Specimen> points);

  Client& client_;
  size_t message_bytes_;
  std::vector<std::byte> held_;     // the held messages, one after the other
  std::vector<Message> messages_;   // where each held message lies
  std::vector<std::span<const std::byte>> batch_;
  log::LineWriter* logger_;
  const clock::Clock& clock_;
  LogLimit send_log_;
  LogLimit name_log_;
};

// The pacing of the packet variant as a plain state machine: the caller
// hands in each sample and each tick with the wall-clock time it was
// handled at, and the pacer calls write for every sample it lets go.
//
// The point average (start 100) takes in the points held in a second at the
// end of that second's window: at the first tick after 725 ms or at a sample
// arriving 725 ms or later, whichever comes first, as avg = (avg * 14 +
// points) / 15.
class Pacer {
 public:
  using WriteFn = std::function<void(const telemetry::Sample&)>;

  explicit Pacer(WriteFn write) : write_(std::move(write)) {}

  // A sample (already carrying the sent counter) arrived at now.
  void OnSample(telemetry::Sample s, clock::TimePoint now);
  // A tick handled at now.
  void OnTick(clock::TimePoint now);
  // With nothing pending, the ticks due from first (every kPacingStep) up to
  // and including until were not waited for: does what they would have
  // done, which is only at the end of a window (the count starts afresh,
  // the held points join the average). Nothing pending is a caller bug.
  void OnSkippedTicks(clock::TimePoint first, clock::TimePoint until);
  // The queue closed or the sender stops: everything pending goes.
  void OnClose() { flush(true, std::chrono::nanoseconds(0)); }

  size_t Pending() const { return pending_.size(); }
  int64_t SentCount() const { return sent_count_; }
  int64_t PendingCount() const { return pending_count_; }
  double PointAverage() const { return point_average_; }

 private:
  void flush(bool forced, std::chrono::nanoseconds elapsed);
  void foldPendingCount();

  WriteFn write_;
  std::deque<telemetry::Sample> pending_;
  int64_t sent_count_ = 0;
  double point_average_ = 100.0;
  int64_t pending_count_ = 0;
};

// The sender loops over a client already made. They return when the queue
// is closed and drained or the stop fires; they neither close the client nor
// touch the exit queue.
void sendText(Client& client, SampleQueue& samples, const std::string& counter_name, log::LineWriter* logger,
              const clock::Clock& clk, const chan::Signal* stop);
void sendTyxsStream(Client& client, SampleQueue& samples, const std::string& counter_name,
                    log::LineWriter* logger, const clock::Clock& clk, const chan::Signal* stop);
// start_delay: the wait before the first tick's period starts; none means a
// uniformly random time in [0, kPacingStep) from a generator seeded with the
// clock's time. While nothing is pending it waits for samples alone and
// catches up on the ticks it slept through when one comes; the writes of one
// tick, or of one sample handled at once, leave in one batch.
void sendTyxsPacket(Client& client, SampleQueue& samples, const std::string& counter_name,
                    log::LineWriter* logger, const clock::Clock& clk, const chan::Signal* stop,
                    std::optional<std::chrono::nanoseconds> start_delay = std::nullopt);

}  // namespace bw::core::aggregator::internal
