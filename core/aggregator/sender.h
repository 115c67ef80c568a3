#pragma once
// The aggregator senders: one task takes the metric samples off the queue and
// writes their points to the aggregator agent, as text lines or in binbuf.
//
//   chan::Queue<telemetry::Sample> samples(400);
//   chan::Queue<int> exits(1);
//   aggregator::SenderConfig cfg{.clock = &clock::Real(), .stop = &stop};
//   aggregator::SendTyxsToAggregator(samples, &exits, "127.0.0.1:8034",
//                                    "bw-mysql-metrics", &log::StandardLineWriter(), cfg);
//
// Each sender adds the agent's own counter to every sample with points
// before writing it (see SentCounterName), and returns once the sample queue
// is closed and drained, or when the stop signal fires (the paced sender
// first writes the samples it holds). When it ends,
// for whatever reason (an unhandled failure included), it closes its client
// and then puts 1 on the exit queue without waiting: a full exit queue means
// the token is already there.
//
// The binary sender on a datagram transport paces the samples of the current
// second: those that arrive before 725 ms into their second are held and
// released on 29 ms ticks (the first after a random start within 29 ms), at
// least one sample per tick, within a budget from a moving average of points
// per second; the first tick after 725 ms writes all that remain. Samples of
// an earlier second, and those arriving 725 ms or later into their own
// second, are written at once. One message holds at most 508 bytes (one
// datagram); on a stream transport at most 7735 and no pacing.
//
// Failed writes lose their message and are logged at most once a minute.
// Points whose names do not fit the binbuf length byte (over 255 bytes) are
// dropped, also logged at most once a minute.
//
// Call from the one sender task; the queues may be shared with any task.

#include <chrono>
#include <string>
#include <string_view>

#include "chan/queue.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "core/telemetry/telemetry.h"
#include "log/line_writer.h"

namespace bw::core::aggregator {

using telemetry::SampleQueue;
using ExitQueue = chan::Queue<int>;

// Pacing of the binary sender on datagram transports.
inline constexpr std::chrono::milliseconds kPacingStep{29};
inline constexpr std::chrono::milliseconds kPacingWindow{725};
// A repeating failure is logged at most once per this long.
inline constexpr std::chrono::seconds kLogInterval{60};

struct SenderConfig {
  // Time for pacing and for the log limits. Null: clock::Real().
  const clock::Clock* clock = nullptr;
  // Ends the sender early, as closing the queue does (pending samples are
  // still written). Null: only the queue's close ends it.
  const chan::Signal* stop = nullptr;
};

// "agents.<agent, scrubbed>.metrics_sent.count": for "bw-mysql-metrics",
// agents.bw_mysql_metrics.metrics_sent.count. Added to each sample with at
// least one point (and a non-empty agent name) as type 'c' with the number
// of points the sample had before.
std::string SentCounterName(std::string_view agent);

// The text sender. A client that cannot be made is fatal through the
// logger's Fatalln ("unable to create client for <address> : <error>") or,
// without a logger, an unhandled failure "unable to create client". A
// stream transport is not supported for text (unhandled failure "plain over
// unix socket not yet supported").
void SendToAggregator(SampleQueue& samples, ExitQueue* exits, std::string_view address,
                      std::string_view agent, log::LineWriter* logger, const SenderConfig& cfg = {});

// The binary (binbuf) sender: paced on datagram transports, as the samples
// come on stream transports. Client failures as for SendToAggregator.
void SendTyxsToAggregator(SampleQueue& samples, ExitQueue* exits, std::string_view address,
                          std::string_view agent, log::LineWriter* logger, const SenderConfig& cfg = {});

}  // namespace bw::core::aggregator
