#pragma once
// Whether the monitored server answered recently.
//
// Collectors call SetCheckPoint after every successful answer; the InnoDB
// status collector asks IsAlive before it reads, so that it does not pile
// reads onto a server that stopped answering. Both may be called from any
// thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace bw::dbstatus {

// How long after a checkpoint the server counts as alive.
inline constexpr std::chrono::seconds kAliveWindow{15};

// A checkpoint measured on a monotonic clock (a wall-clock step changes
// nothing).
class Checkpoint {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // No clock: std::chrono::steady_clock.
  explicit Checkpoint(Now now = {});

  // Records now as the last moment the server answered.
  void Set();
  // True when a checkpoint was recorded and less than kAliveWindow has
  // passed since; false before the first checkpoint.
  bool IsAlive() const;

 private:
  std::chrono::steady_clock::time_point now() const;

  Now now_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mu_
};

// The process-wide checkpoint.
void SetCheckPoint();
bool IsAlive();

}  // namespace bw::dbstatus
