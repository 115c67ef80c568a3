#pragma once
// The variables reporter as a stepper, so tests can drive it from their own
// thread between ticks.

#include <memory>
#include <random>

#include "common/sendstuff/sendstuff.h"

namespace bw::common::sendstuff::internal {

// Postponements per batch before a send can no longer be moved.
inline constexpr int kMaxPostpones = 10;
// A postponed send comes at tick kArmTicks from now, then every kRetryTicks + r.
inline constexpr int64_t kRetryTicks = 300;
inline constexpr int64_t kArmTicks = 5;
// Above this many pending variables the "hammered" line gives only the count.
inline constexpr std::size_t kHammeredListMax = 50;

class varsReporter {
 public:
  // Starts the check-in, subscribes (paused) and takes the tick queue.
  varsReporter(VarsQueue& vars, api_client::HostsService& api, uint64_t hostID, core::polytick::Ticker& ticker,
               bool changesOnly, Options options);
  // Unsubscribes and ends the check-in.
  ~varsReporter();
  varsReporter(const varsReporter&) = delete;
  varsReporter& operator=(const varsReporter&) = delete;

  // Waits for a map or a tick and handles it. False once the task is over.
  bool Step();
  // Handles everything that is ready now, without waiting. False once the
  // task is over.
  bool Poll();

  const Variables& Pending() const { return pending_; }

 private:
  bool handle(std::size_t ready);
  void onVars(const Variables& m);
  bool onTick();

  VarsQueue* in_;  // null once the variables queue has closed
  api_client::HostsService& api_;
  const uint64_t hostID_;
  const bool changesOnly_;
  std::function<int64_t()> draw_;
  std::mt19937_64 rng_;
  std::unique_ptr<Checkin> checkin_;
  std::shared_ptr<core::polytick::Subscriber> sub_;
  core::polytick::TickQueue* ticks_;
  Variables pending_;
  Variables known_;  // changes-only mode
  int count_ = 0;    // postponements since the last good send
  bool hammered_ = false;
  bool done_ = false;
};

}  // namespace bw::common::sendstuff::internal
