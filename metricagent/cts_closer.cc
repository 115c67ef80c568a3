/*
 * Keeps one immutable record of the link's exit signals behind a mutex. Close copies it under the
 * lock, then fires and waits outside the lock, so a slow link never blocks Store.
 */
#include "metricagent/cts_closer.h"

#include <utility>

namespace bw::metricagent {

void CtsCloser::Store(std::shared_ptr<chan::Signal> exitRequest, std::shared_ptr<const chan::Signal> exitCompleted,
                      std::shared_ptr<void> keepAlive) {
  auto record = std::make_shared<const ctsChannels>(
      ctsChannels{std::move(exitRequest), std::move(exitCompleted), std::move(keepAlive)});
  std::lock_guard lock(mu_);
  channels_ = std::move(record);
}

Status CtsCloser::Close() {
  std::shared_ptr<const ctsChannels> c;
  {
    std::lock_guard lock(mu_);
    c = channels_;
  }
  // Before any Store, Close does nothing and returns Ok.
  if (!c) return Ok();
  if (c->exitRequest) c->exitRequest->Fire();
  if (c->exitCompleted) c->exitCompleted->Wait();
  return Ok();
}

std::shared_ptr<CtsCloser> NewCtsCloser() { return std::make_shared<CtsCloser>(); }

}  // namespace bw::metricagent
