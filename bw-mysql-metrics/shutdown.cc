#include "bw-mysql-metrics/shutdown.h"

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
    if (p.slowLog) p.slowLog->Close();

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
    return true;
  };
}

}  // namespace bw::bw_mysql_metrics
