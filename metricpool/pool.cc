/*
 * Keeps a mutex-guarded map from name to the last type, value and update time. Update reads the
 * clock before taking the lock and overwrites the entry. Sample copies the fresh entries into a
 * sample and erases stale ones in the same pass, so values leave the pool only when it is sampled.
 */
#include "metricpool/pool.h"
#include "core/ts/unix_seconds.h"

#include <map>
#include <mutex>

namespace bw::metricpool {
namespace {

struct metricData {
  std::uint8_t metricType = 0;
  double value = 0;
  clock::TimePoint lastUpdated;
};

class pool final : public Pool {
 public:
  explicit pool(Config c)
      : hostID_(c.HostID),
        timeout_(c.MetricTimeout.count() == 0 ? std::chrono::seconds(60) : c.MetricTimeout),
        clock_(c.Now ? *c.Now : clock::Real()) {}

  void Update(std::string_view name, std::uint8_t metricType, double value) override {
    const clock::TimePoint now = clock_.Now();
    std::lock_guard lock(mu_);
    // The transparent std::less<> lets find take the string_view, so a std::string is built only
    // for a new name.
    auto it = metrics_.find(name);
    if (it == metrics_.end()) it = metrics_.emplace(std::string(name), metricData{}).first;
    it->second = {metricType, value, now};
  }

  core::telemetry::Sample Sample() override {
    const clock::TimePoint now = clock_.Now();
    const clock::TimePoint cutoff = now - timeout_;
    core::telemetry::Sample s;
    s.Host = hostID_;
    // The stamp is now truncated to whole Unix seconds and stored in 32 bits.
    s.Timestamp = core::ts::Ts(static_cast<std::uint32_t>(core::ts::UnixSeconds(now)));
    std::lock_guard lock(mu_);
    for (auto it = metrics_.begin(); it != metrics_.end();) {
      // Strictly after the cutoff: a value updated exactly timeout_ ago is erased, not sampled.
      if (it->second.lastUpdated > cutoff) {
        s.Add(it->first, it->second.value, it->second.metricType);
        ++it;
      } else {
        it = metrics_.erase(it);
      }
    }
    return s;
  }

 private:
  const std::uint64_t hostID_;
  const std::chrono::nanoseconds timeout_;
  const clock::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, metricData, std::less<>> metrics_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Pool> New(Config config) { return std::make_shared<pool>(config); }

}  // namespace bw::metricpool
