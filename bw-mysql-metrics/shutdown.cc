#include "bw-mysql-metrics/shutdown.h"

#include <string>

#include "chan/task.h"
#include "log/log.h"

namespace bw::bw_mysql_metrics {

namespace {

// The stage the interrupt handler reports should the limit run out; also a
// debug line, so the order can be followed in the log.
void enter(signals::CleanupState& state, const char* stage) {
  log::Debugln("shutdown stage:", stage);
  state.Set(stage);
}

}  // namespace

signals::CleanupHook MakeShutdownHook(ShutdownParts p) {
  return [p](signals::Signal, signals::CleanupState& state) -> bool {
    // The link is closed on the side while the tickers stop; the hook waits
    // for it in its own stage.
    auto severed = std::make_shared<chan::Signal>();
    chan::Task closer = chan::Go("closeSibling", [severed, sibling = p.sibling] {
      if (sibling) sibling->Close();
      severed->Fire();
    });

    enter(state, kStageTicker);
    p.oneSecondTicker->Stop();
    p.halfSec->Stop();
    // With their ticks the collectors' statements in progress end.
    if (p.stopCollectors) p.stopCollectors();
    p.stages->cancelConnectToDB.Fire();
    p.halfSec->FinishCh().Wait();
    p.oneSecondTicker->FinishCh().Wait();
    // Producers still hand over after their ticks: a pass under way, the
    // slow log's held statement and last second, the digests kept while
    // the digest queue was full. Its last send and the metric queue's close
    // come once they are done.
    if (p.awaitCollectors) {
      if (auto left = p.awaitCollectors(kCollectorsEndLimit); !left.empty()) {
        std::string names;
        for (const std::string& n : left) names += (names.empty() ? "" : " ") + n;
        log::Warnln(kCollectorsStillRunning, names);
      }
    }

    if (p.digestQueue) p.digestQueue->Close();
    p.closeMetricData();

    enter(state, kStageSendToAggrExited);
    p.stages->sendToAggrExited.Receive();

    enter(state, kStageConnectionSevered);
    severed->Wait();
    closer.Join();

    p.closeQuerySamples();

    enter(state, kStageHandleSamples);
    p.stages->handleSamplesExited.Receive();

    enter(state, kStageExitedConnectToDB);
    p.stages->exitedConnectToDB.Wait();

    enter(state, kStageSendDigestsExited);
    if (p.digestsSent) p.digestsSent->Close();
    return true;
  };
}

}  // namespace bw::bw_mysql_metrics
