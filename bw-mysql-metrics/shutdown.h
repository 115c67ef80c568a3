#pragma once
// The agent's shutdown hook and the stage signals it waits on.
//
// The stages make the shutdown order: ticks stop first (every periodic
// producer ends with its ticks), then the producers' queues close, then the
// consumers drain and report. A stage whose task never started passes at
// once, because its token is still in place.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chan/queue.h"
#include "chan/signal.h"
#include "core/polytick/polytick.h"
#include "signals/signals.h"

namespace bw::bw_mysql_metrics {

// Stage names, as the interrupt handler reports the one still running at
// its limit.
inline constexpr char kStageTicker[] = "oneSecondTicker";
inline constexpr char kStageSendToAggrExited[] = "sendToAggrExited";
inline constexpr char kStageConnectionSevered[] = "connectionSevered";
inline constexpr char kStageHandleSamples[] = "handleSamples";
inline constexpr char kStageExitedConnectToDB[] = "exitedConnectToDB";
inline constexpr char kStageSendDigestsExited[] = "sendDigestsExited";

// How long the shutdown waits, at most, for the collectors to end after their
// stop (a pass under way, the slow log's held statement and last second, the
// digests kept while the digest queue was full) before it closes the digest
// and metric queues they hand over to; well within its own limit of 5.5 s.
inline constexpr std::chrono::seconds kCollectorsEndLimit{2};
inline constexpr char kCollectorsStillRunning[] = "shutdown: collectors still running:";

// A one-slot stage queue (the aggregator sender's exit queue has this type).
using TokenQueue = chan::Queue<int>;

struct ShutdownStages {
  // Each holds one token from the start. Start-up takes it (TakeStageToken)
  // just before starting the task; the aggregator sender puts one back when
  // it has drained the metric queue (a run that failed and was restarted
  // puts none); the sample path closes handleSamplesExited when it ends.
  TokenQueue sendToAggrExited{1};
  TokenQueue handleSamplesExited{1};
  // Fired by the hook: both connect loops give up.
  chan::Signal cancelConnectToDB;
  // Fired by main as soon as its own connect call returns.
  chan::Signal exitedConnectToDB;

  ShutdownStages() {
    sendToAggrExited.TrySend(1);
    handleSamplesExited.TrySend(1);
  }
};

// Takes stage's token for the task start-up is about to start. False when
// the shutdown has passed the stage already (its input is closed, and the
// task must not start): an interrupt may come at any point of start-up, and
// a start-up that waited for the token then would never reach the stage the
// shutdown waits on next.
inline bool TakeStageToken(TokenQueue& stage) { return stage.TryReceive().has_value(); }

// A close operation that may be set later than the hook is built (the digest
// queue exists only after the connection). Any thread.
class LateCloser {
 public:
  void Set(std::function<void()> close) {
    std::lock_guard lock(mu_);
    close_ = std::move(close);
  }
  // Runs the operation when one is set.
  void Close() {
    std::function<void()> c;
    {
      std::lock_guard lock(mu_);
      c = close_;
    }
    if (c) c();
  }

 private:
  std::mutex mu_;
  std::function<void()> close_;  // guarded by mu_
};

struct ShutdownParts {
  ShutdownStages* stages = nullptr;
  std::shared_ptr<core::polytick::Ticker> oneSecondTicker;
  std::shared_ptr<core::polytick::Ticker> halfSec;
  // Closes the sibling-agent link and waits for its end; none on this platform yet.
  LateCloser* sibling = nullptr;
  // Closes the digest queue: its last send.
  LateCloser* digestQueue = nullptr;
  // Waits for the digest queue's sender to end after that send.
  LateCloser* digestsSent = nullptr;
  // Fires the collectors' stop signals (their tasks end soon after);
  // empty: none.
  std::function<void()> stopCollectors;
  // Waits, at most the given time, until every collector task has ended;
  // the names of those still running then. Empty: none to wait for.
  std::function<std::vector<std::string>(std::chrono::nanoseconds)> awaitCollectors;
  std::function<void()> closeMetricData;
  std::function<void()> closeQuerySamples;
};

// The hook run once by the interrupt handler (under its time limit): stops
// the tickers and the collectors, cancels the connect loops, waits for the
// collectors to end (at most kCollectorsEndLimit: every producer of digests
// and metrics has handed over its last), closes the digest, metric and
// sample queues, and waits for the senders in the named stages, writing each
// stage into the state before waiting on it; the digest queue's sender,
// whose last send needs the API alone, is waited for last. True when every
// stage passed. parts' pointers must outlive the process's shutdown.
signals::CleanupHook MakeShutdownHook(ShutdownParts parts);

}  // namespace bw::bw_mysql_metrics
