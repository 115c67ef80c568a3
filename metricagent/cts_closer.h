#pragma once
// Holds the sibling-agent link's exit signals so that the shutdown can close
// the link from whichever task runs it.
//
//   auto closer = metricagent::NewCtsCloser();        // start-up: no link yet
//   closer->Store(exitRequest, exitCompleted);         // once the link runs
//   closer->Close();                                   // shutdown: waits for the link's end
//
// Threads: Store and Close may be called from any thread; the record is
// replaced and read atomically.

#include <memory>
#include <mutex>

#include "chan/signal.h"
#include "errors/errors.h"

namespace bw::metricagent {

// The link's two signals: the exit request (fired to ask the link to end)
// and the exit completion (fired by the link once it has ended).
struct ctsChannels {
  std::shared_ptr<chan::Signal> exitRequest;
  std::shared_ptr<const chan::Signal> exitCompleted;
  std::shared_ptr<void> keepAlive;
};

class CtsCloser {
 public:
  // Replaces the record with one holding the two signals (and keepAlive,
  // whatever must live as long as the link: the link itself).
  void Store(std::shared_ptr<chan::Signal> exitRequest, std::shared_ptr<const chan::Signal> exitCompleted,
             std::shared_ptr<void> keepAlive = nullptr);
  // With a record: fires its exit request and waits until its exit
  // completion fires. Without one: returns at once. Always Ok.
  Status Close();

 private:
  std::mutex mu_;
  std::shared_ptr<const ctsChannels> channels_;  // guarded by mu_
};

// A holder with no record.
std::shared_ptr<CtsCloser> NewCtsCloser();

}  // namespace bw::metricagent
