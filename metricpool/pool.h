#pragma once
// A last-value pool of metrics: writers update values by name as they learn
// them, a reader takes one sample a second holding every value updated
// within the expiry; older values leave the pool.
//
//   auto pool = metricpool::New({.HostID = host, .MetricTimeout = 6min});
//   pool->Update("aws.aws_rds.cpu_utilization.max", 'g', 42);   // any task
//   auto s = pool->Sample();                                     // once a second
//
// Thread safety: Update and Sample may be called from any thread; one lock,
// held only within one call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "core/telemetry/telemetry.h"

namespace bw::metricpool {

struct Config {
  std::uint64_t HostID = 0;
  // Values not updated for longer are dropped; 0 means 60 s.
  std::chrono::nanoseconds MetricTimeout{0};
  // Null: the real clock. Must outlive the pool.
  const clock::Clock* Now = nullptr;
};

class Pool {
 public:
  virtual ~Pool() = default;
  // Sets the value and type letter of name, updated now.
  virtual void Update(std::string_view name, std::uint8_t metricType, double value) = 0;
  // A sample stamped now (whole seconds) with every value updated strictly
  // after now minus the expiry; the others are removed. May hold no point.
  virtual core::telemetry::Sample Sample() = 0;
};

std::shared_ptr<Pool> New(Config config);

}  // namespace bw::metricpool
