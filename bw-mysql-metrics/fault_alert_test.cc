#include "bw-mysql-metrics/fault_alert.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "chan/task.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics {
namespace {

using namespace std::chrono_literals;

clock::TimePoint at(int seconds) { return clock::TimePoint{} + std::chrono::seconds(1'700'000'000 + seconds); }

// Drives SendFaults one step at a time: a fault notice is taken before
// Notify returns (unbuffered queue) and each tick is waited for through ok.
struct Driver {
  Driver() : faults(0), ticks(1), flag(common::NewAtomicBool(false)), done(0) {
    task = chan::Go("sendFaults", [this] {
      SendFaults(faults, ticks, 15s, *flag, [this] { done.Send(true); });
    });
  }
  ~Driver() {
    ticks.Close();
    task.Join();
  }
  bool Tick(int s) {
    ticks.Send(at(s));
    done.Receive();
    return flag->Get();
  }
  void Notify() { faults.Send(api_client::Event{}); }

  FaultQueue faults;
  core::polytick::TickQueue ticks;
  std::unique_ptr<common::AtomicBool> flag;
  chan::Queue<bool> done;
  chan::Task task;
};

TEST(SendFaults, AlertLastsFaultDurationFromTheTickBeforeTheNotice) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope scope(sink, log::LogLevel::kInfo);
  Driver d;
  EXPECT_FALSE(d.Tick(100));
  d.Notify();
  EXPECT_TRUE(d.Tick(101));
  EXPECT_TRUE(d.Tick(115));
  EXPECT_FALSE(sink->Contains(kFaultAlertEnded));
  EXPECT_FALSE(d.Tick(116));
  EXPECT_FALSE(d.Tick(117));
  EXPECT_EQ(sink->LinesWith(kFaultAlertEnded).size(), 1u);
}

TEST(SendFaults, NoticeBeforeAnyTickRaisesNoAlert) {
  Driver d;
  d.Notify();
  EXPECT_FALSE(d.Tick(100));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
